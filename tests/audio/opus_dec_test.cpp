#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/opus_dec.h"
#include "support/opus_stream.h"

namespace {

double rms(const float* s, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(n));
}

TEST(OpusDec, InitAcceptsOnlyWhatLibopusSupports) {
    struct Case {
        int rate, channels;
        bool ok;
    } const cases[] = {{48000, 2, true}, {48000, 1, true}, {16000, 2, true}, {44100, 2, false}, {48000, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
        OpusDec dec;
        EXPECT_EQ(dec.init(c.rate, c.channels), c.ok);
    }
}

TEST(OpusDec, DecodeBeforeInitFails) {
    OpusDec dec;
    std::vector<float> out(960 * 2);
    EXPECT_EQ(dec.decode(nullptr, 0, out.data(), 960), -1);
}

TEST(OpusDec, DecodesTwentyMillisecondsAndConcealsLosses) {
    const auto packets = encodeOpus(makeTone(960 * 10));
    OpusDec dec;
    ASSERT_TRUE(dec.init(48000, 2));
    std::vector<float> out(960 * 2);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(dec.decode(packets[i].data(), int(packets[i].size()), out.data(), 960), 960);
    // The tone at amplitude 0.5 has an RMS of about 0.354.
    EXPECT_NEAR(rms(out.data(), out.size()), 0.354, 0.05);
    ASSERT_EQ(dec.decode(nullptr, 0, out.data(), 960), 960);
    EXPECT_GT(rms(out.data(), out.size()), 0.05) << "concealment continues the tone";
}

TEST(OpusDec, RejectsPacketsLongerThanTheLimitAndGarbage) {
    const auto long40 = encodeOpus(makeTone(1920 * 2), 1920);
    OpusDec dec;
    ASSERT_TRUE(dec.init(48000, 2));
    std::vector<float> out(1920 * 2);
    EXPECT_EQ(dec.decode(long40[0].data(), int(long40[0].size()), out.data(), 960), -1);
    EXPECT_EQ(dec.decode(long40[1].data(), int(long40[1].size()), out.data(), 1920), 1920);
    // TOC byte of code 3 with a frame count of 0 is invalid.
    const uint8_t garbage[] = {0x03, 0x00};
    EXPECT_EQ(dec.decode(garbage, sizeof garbage, out.data(), 960), -1);
}

}  // namespace
