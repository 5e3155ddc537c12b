// The meter's ring follower against the real ring under its real name, written
// by a WVRingWriter in this process; holds the fixed-resources lock.

#include <gtest/gtest.h>

#include <vector>

#include "output/shared_mapping.h"
#include "output/wv_ring.h"
#include "tools/meter/ring_follower.h"

namespace {

// Frame n holds (n, -n) modulo 2^23, so every frame read can be checked for its
// number and for being whole.
std::vector<float> numbered(uint64_t first, uint32_t count) {
    std::vector<float> f(size_t{count} * 2);
    for (uint32_t i = 0; i < count; ++i) {
        const float v = static_cast<float>((first + i) % 8388608);
        f[2 * size_t{i}] = v;
        f[2 * size_t{i} + 1] = -v;
    }
    return f;
}

void expectNumbered(const std::vector<float>& got, uint64_t first) {
    for (size_t i = 0; i < got.size() / 2; ++i) {
        const float v = static_cast<float>((first + i) % 8388608);
        ASSERT_EQ(got[2 * i], v) << "frame " << first + i;
        ASSERT_EQ(got[2 * i + 1], -v) << "frame " << first + i;
    }
}

class Follower : public ::testing::Test {
protected:
    void SetUp() override { SharedMapping_Unlink(kWVRingName); }
    void TearDown() override {
        WVRing_Close(writer);
        SharedMapping_Unlink(kWVRingName);
    }
    void write(uint32_t count) {
        const auto f = numbered(written, count);
        ASSERT_EQ(WVRing_Write(writer, f.data(), count), count);
        written += count;
    }
    WVRingWriter writer;
    uint64_t written = 0;
};

TEST_F(Follower, IsDetachedWithoutARingAndStartsAtTheWriteIndexFoundOnAttach) {
    RingFollower f;
    std::vector<float> out;
    uint64_t skipped = 0;
    EXPECT_FALSE(f.attach());
    EXPECT_EQ(f.read(out, 960, skipped), RingFollower::Status::Detached);
    ASSERT_TRUE(WVRing_OpenWriter(writer));
    write(5000);
    ASSERT_TRUE(f.attach());
    EXPECT_EQ(f.read(out, 960, skipped), RingFollower::Status::Idle);
    EXPECT_EQ(f.position(), 5000u);
    write(960);
    EXPECT_EQ(f.read(out, 48000, skipped), RingFollower::Status::Frames);
    ASSERT_EQ(out.size(), 960u * 2);
    expectNumbered(out, 5000);
}

TEST_F(Follower, HandsOutEveryFrameOnceInOrderAcrossTheWrap) {
    ASSERT_TRUE(WVRing_OpenWriter(writer));
    RingFollower f;
    ASSERT_TRUE(f.attach());
    std::vector<float> out;
    uint64_t skipped = 0;
    (void)f.read(out, 0, skipped);
    // Three times round the ring in blocks the engine writes, read in uneven pieces.
    for (int block = 0; block < 150; ++block) {
        write(960);
        if (block % 3 == 2) {
            while (f.read(out, 700, skipped) == RingFollower::Status::Frames) {}
        }
    }
    while (f.read(out, 48000, skipped) == RingFollower::Status::Frames) {}
    ASSERT_EQ(out.size() / 2, written);
    expectNumbered(out, 0);
}

TEST_F(Follower, AWriterThatLapsItIsReportedAndReadingGoesOnFromTheNewest) {
    ASSERT_TRUE(WVRing_OpenWriter(writer));
    RingFollower f;
    ASSERT_TRUE(f.attach());
    std::vector<float> out;
    uint64_t skipped = 0;
    (void)f.read(out, 0, skipped);
    write(960);
    ASSERT_EQ(f.read(out, 48000, skipped), RingFollower::Status::Frames);
    // More than the readable part of the ring arrives before the next read.
    for (int i = 0; i < 51; ++i) write(960);
    out.clear();
    EXPECT_EQ(f.read(out, 48000, skipped), RingFollower::Status::Overrun);
    EXPECT_EQ(skipped, 51u * 960);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(f.position(), written);
    write(960);
    ASSERT_EQ(f.read(out, 48000, skipped), RingFollower::Status::Frames);
    ASSERT_EQ(out.size(), 960u * 2);
    expectNumbered(out, written - 960);

    // Exactly as much as can be read untorn is still read.
    out.clear();
    for (uint32_t left = RingFollower::kReadable; left > 0; left -= 960) write(960);
    ASSERT_EQ(f.read(out, 48000, skipped), RingFollower::Status::Frames);
    EXPECT_EQ(out.size() / 2, RingFollower::kReadable);
    expectNumbered(out, written - RingFollower::kReadable);
}

TEST_F(Follower, ARingMadeAnewIsFoundAgainAndFollowedFromItsStart) {
    ASSERT_TRUE(WVRing_OpenWriter(writer));
    write(9600);
    RingFollower f;
    ASSERT_TRUE(f.attach());
    std::vector<float> out;
    uint64_t skipped = 0;
    (void)f.read(out, 0, skipped);
    WVRing_Close(writer);
    SharedMapping_Unlink(kWVRingName);  // a no-op on Windows, where the follower keeps the region alive
    ASSERT_TRUE(WVRing_OpenWriter(writer));
    WVRingReader probe;
    ASSERT_TRUE(WVRing_OpenReader(probe));
    const bool fresh = WVRing_WriteIndex(probe) == 0;
    WVRing_Close(probe);
    if (!fresh) GTEST_SKIP() << "the region outlives its writer here; nothing is made anew";
    written = 0;
    write(960);
    f.reattach();
    EXPECT_EQ(f.read(out, 48000, skipped), RingFollower::Status::Restarted);
    EXPECT_EQ(f.position(), 960u);
}

}  // namespace
