/*
 * Takes the decoder through init, decoding, concealment, refusal of bad input and reset. A decode
 * returns the frames per channel or -1, and both decoding and resetting need a successful init
 * first. What earlier packets leave in the decoder shapes later output: concealment depends on
 * that, and a reset has to remove it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/opus_dec.h"
#include "support/opus_stream.h"
#include "support/tone_analysis.h"

namespace {

TEST(OpusDec, InitAcceptsOnlyWhatLibopusSupports) {
    // libopus takes 8, 12, 16, 24 or 48 kHz and one or two channels; each failing case breaks just
    // one of these rules.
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
    // Each packet overwrites `out`, so the level below is that of the tenth alone, past the
    // decoder's start-up.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(dec.decode(packets[i].data(), int(packets[i].size()), out.data(), 960), 960);
    // The tone at amplitude 0.5 has an RMS of about 0.354.
    EXPECT_NEAR(rms(Channel(out, 1), 0, out.size()), 0.354, 0.05);
    ASSERT_EQ(dec.decode(nullptr, 0, out.data(), 960), 960);
    EXPECT_GT(rms(Channel(out, 1), 0, out.size()), 0.05) << "concealment continues the tone";
}

TEST(OpusDec, RejectsPacketsLongerThanTheLimitAndGarbage) {
    const auto long40 = encodeOpus(makeTone(1920 * 2), 1920);
    OpusDec dec;
    ASSERT_TRUE(dec.init(48000, 2));
    std::vector<float> out(1920 * 2);
    // `out` has room for all 1920 frames of this 40 ms packet, so it is the limit of 960 that
    // causes the -1. The next call shows that the decoder still works after refusing.
    EXPECT_EQ(dec.decode(long40[0].data(), int(long40[0].size()), out.data(), 960), -1);
    EXPECT_EQ(dec.decode(long40[1].data(), int(long40[1].size()), out.data(), 1920), 1920);
    // TOC byte of code 3 with a frame count of 0 is invalid.
    const uint8_t garbage[] = {0x03, 0x00};
    EXPECT_EQ(dec.decode(garbage, sizeof garbage, out.data(), 960), -1);
}

}  // namespace

namespace {

TEST(OpusDec, AfterResetTheNextStreamDecodesAsOnAFreshDecoder) {
    const auto first = encodeOpus(makeTone(960 * 25, 0.9f));
    // A second stream, as a later sender would start it: a different signal.
    const auto second = encodeOpus(makeTone(960 * 3, 0.5f, 12345));
    const auto decodeFirst = [&](OpusDec& d, const std::vector<uint8_t>& packet) {
        std::vector<float> out(960 * 2);
        EXPECT_EQ(d.decode(packet.data(), static_cast<int32_t>(packet.size()), out.data(), 960), 960);
        return out;
    };
    OpusDec fresh;
    ASSERT_TRUE(fresh.init(48000, 2));
    const std::vector<float> wanted = decodeFirst(fresh, second[0]);

    OpusDec used;
    EXPECT_FALSE(used.reset()) << "no state to reset before init";
    ASSERT_TRUE(used.init(48000, 2));
    for (const auto& p : first) (void)decodeFirst(used, p);
    OpusDec carried;  // the fault: the previous stream's state carried over
    ASSERT_TRUE(carried.init(48000, 2));
    for (const auto& p : first) (void)decodeFirst(carried, p);
    EXPECT_NE(decodeFirst(carried, second[0]), wanted) << "the test would not see the fault";

    ASSERT_TRUE(used.reset());
    // Exact comparison of floats works here because the same packet decoded from the same state
    // gives the same samples.
    EXPECT_EQ(decodeFirst(used, second[0]), wanted);
}

}  // namespace
