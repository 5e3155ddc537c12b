// The ring under its real name, as the engine opens it; these tests hold the
// fixed-resources lock, so no engine runs meanwhile.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "output/shared_mapping.h"
#include "output/wv_ring.h"

namespace {

// Interleaved stereo with the right channel the negative of the left: frames(200, 10) begins 10,
// -10, 11, -11. Neighbouring frames differ and so do the channels, so a comparison catches a
// shifted frame or swapped channels.
std::vector<float> frames(uint32_t count, float base) {
    std::vector<float> f(size_t{count} * 2);
    for (uint32_t i = 0; i < count; ++i) {
        f[2 * i] = base + float(i);
        f[2 * i + 1] = -(base + float(i));
    }
    return f;
}

// Laid over the mapping's bytes, so the order and sizes here must match the ring's real layout:
// two 8-byte fields, then the slots from byte 16.
struct RawRing {
    uint64_t writeIndex;
    uint64_t reserved;
    float slots[kWVRingFrames][2];
};

// Unlinking in SetUp removes a ring left by an earlier run, which would otherwise be reopened with
// its old index. TearDown closes the writer even when a test already has, or never opened it.
class Ring : public ::testing::Test {
protected:
    void SetUp() override { SharedMapping_Unlink(kWVRingName); }
    void TearDown() override {
        WVRing_Close(writer);
        SharedMapping_Unlink(kWVRingName);
    }
    // Needs an open writer: the view is null after a refused open.
    RawRing& raw() { return *static_cast<RawRing*>(writer.view); }
    WVRingWriter writer;
};

TEST_F(Ring, FreshRingStartsAtZeroAndPublishesWrites) {
    ASSERT_TRUE(WVRing_OpenWriter(writer));
    EXPECT_EQ(raw().writeIndex, 0u);
    EXPECT_EQ(raw().reserved, 0u);
    // Base 1 keeps every sample nonzero, so the comparison below cannot pass on slots that were
    // never written.
    const auto f = frames(960, 1);
    EXPECT_EQ(WVRing_Write(writer, f.data(), 960), 960u);
    EXPECT_EQ(raw().writeIndex, 960u);
    EXPECT_EQ(std::memcmp(raw().slots, f.data(), f.size() * sizeof(float)), 0);
    // An empty block (a decoder that gave nothing) publishes nothing, and touches no frames.
    EXPECT_EQ(WVRing_Write(writer, nullptr, 0), 0u);
    EXPECT_EQ(raw().writeIndex, 960u);
}

TEST_F(Ring, WriteWrapsAtTheEndOfTheSlots) {
    ASSERT_TRUE(WVRing_OpenWriter(writer));
    // Set by hand in the shared header, which the writer must continue from. 3 * 48000 - 100 =
    // 143900 falls in slot 47900, so 200 frames fill slots 47900 to 47999, then 0 to 99.
    raw().writeIndex = 3 * uint64_t{kWVRingFrames} - 100;
    const auto f = frames(200, 10);
    EXPECT_EQ(WVRing_Write(writer, f.data(), 200), 200u);
    EXPECT_EQ(raw().writeIndex, 3 * uint64_t{kWVRingFrames} + 100);
    // Every frame in its slot, on both sides of the wrap, and nothing beyond.
    EXPECT_EQ(std::memcmp(raw().slots[kWVRingFrames - 100], f.data(), 100 * 2 * sizeof(float)), 0);
    // The offset counts floats: 200 floats are the 100 frames already placed before the wrap.
    EXPECT_EQ(std::memcmp(raw().slots[0], f.data() + 200, 100 * 2 * sizeof(float)), 0);
    EXPECT_EQ(raw().slots[100][0], 0.0f);
    EXPECT_EQ(raw().slots[kWVRingFrames - 101][0], 0.0f);

    // A reader's copy across the wrap comes back whole.
    WVRingReader reader;
    ASSERT_TRUE(WVRing_OpenReader(reader));
    std::vector<float> out(200 * 2);
    EXPECT_TRUE(WVRing_Read(reader, 3 * uint64_t{kWVRingFrames} - 100, out.data(), 200));
    EXPECT_EQ(out, f);
    WVRing_Close(reader);
}

TEST_F(Ring, WriteLongerThanTheRingKeepsTheLastSecond) {
    ASSERT_TRUE(WVRing_OpenWriter(writer));
    const uint32_t n = kWVRingFrames + 500;
    const auto f = frames(n, 0);
    // The return value and the index count all 48500 frames, although only the last 48000 can
    // remain in the slots.
    EXPECT_EQ(WVRing_Write(writer, f.data(), n), n);
    EXPECT_EQ(raw().writeIndex, n);
    // Frame n - 1 is in slot (n - 1) mod 48000 = 499, frame 500 in slot 500.
    EXPECT_EQ(raw().slots[499][0], float(n - 1));
    EXPECT_EQ(raw().slots[500][0], 500.0f);
}

TEST_F(Ring, ReopeningAnExistingRingKeepsItsHeader) {
    ASSERT_TRUE(WVRing_OpenWriter(writer));
    raw().writeIndex = 12345;
    raw().reserved = 77;
    WVRingWriter second;
    // Both writers map the same memory, so what the second one publishes shows through raw(),
    // which reads the first one's view.
    ASSERT_TRUE(WVRing_OpenWriter(second));
    auto* header = static_cast<WVRingHeader*>(second.view);
    EXPECT_EQ(header->writeIndex, 12345u);
    EXPECT_EQ(header->reserved, 77u);
    const auto f = frames(10, 0);
    WVRing_Write(second, f.data(), 10);
    EXPECT_EQ(raw().writeIndex, 12355u);
    WVRing_Close(second);
}

TEST_F(Ring, RegionSmallerThanTheRingIsRefused) {
    SharedMapping small;
    // The slots alone take 48000 * 8 = 384000 bytes, far more than 4096. The small region stays
    // open through both attempts, so each finds the name already taken by it.
    ASSERT_EQ(small.createOrOpen(kWVRingName, 4096), SharedMapping::Opened::Created);
    EXPECT_FALSE(WVRing_OpenWriter(writer));
    EXPECT_EQ(writer.view, nullptr);
    WVRingReader reader;
    EXPECT_FALSE(WVRing_OpenReader(reader));
}

TEST_F(Ring, WriteAfterCloseDoesNothing) {
    ASSERT_TRUE(WVRing_OpenWriter(writer));
    WVRing_Close(writer);
    // Closing twice must be harmless, and TearDown closes once more.
    WVRing_Close(writer);
    const auto f = frames(4, 0);
    EXPECT_EQ(WVRing_Write(writer, f.data(), 4), 0u);
}

TEST_F(Ring, ReaderSeesPublishedFramesAndRefusesOverwrittenOnes) {
    WVRingReader reader;
    EXPECT_FALSE(WVRing_OpenReader(reader)) << "no ring yet";
    ASSERT_TRUE(WVRing_OpenWriter(writer));
    ASSERT_TRUE(WVRing_OpenReader(reader));
    const auto f = frames(960, 0);
    for (int i = 0; i < 60; ++i) WVRing_Write(writer, f.data(), 960);  // 57600 frames, lapped once
    EXPECT_EQ(WVRing_WriteIndex(reader), 57600u);
    std::vector<float> out(960 * 2);
    EXPECT_TRUE(WVRing_Read(reader, 57600 - 960, out.data(), 960));
    EXPECT_EQ(out, f);
    EXPECT_TRUE(WVRing_Read(reader, 57600, nullptr, 0)) << "an empty range needs no buffer";
    EXPECT_FALSE(WVRing_Read(reader, 57600, out.data(), 1)) << "not written yet";
    // With 57600 frames written, the oldest still in the slots is 57600 - 48000 = 9600, so frames
    // 0 to 959 are gone.
    EXPECT_FALSE(WVRing_Read(reader, 0, out.data(), 960)) << "overwritten";
    // The oldest frames a reader may still trust keep a block's distance from the writer.
    EXPECT_TRUE(WVRing_Read(reader, 57600 - kWVRingFrames + kWVRingReadMargin, out.data(), 960));
    // One frame earlier than the read above is enough to be refused: the limit is on the start of
    // the range, at 9600 plus the margin.
    EXPECT_FALSE(WVRing_Read(reader, 57600 - kWVRingFrames + kWVRingReadMargin - 1, out.data(), 960));
    WVRing_Close(reader);
}

}  // namespace
