/*
 * Feeds LevelMeter sine blocks of known level and checks the decibels, held peak and clip mark it
 * reports for each channel. add() gathers frames and take() closes the interval, so the tests add
 * first, then take, passing the time themselves in nanoseconds instead of reading a clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tools/meter/level_meter.h"

namespace {

constexpr int64_t kSecond = 1000000000;

// A period is 48 frames, so frame 12 falls exactly on the crest and the sampled peak equals the
// amplitude asked for.
std::vector<float> sine(float left, float right, int frames = 4800) {
    std::vector<float> f(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const float s = static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
        f[2 * static_cast<size_t>(i)] = left * s;
        f[2 * static_cast<size_t>(i) + 1] = right * s;
    }
    return f;
}

TEST(LevelMeter, MeasuresEachChannelInDbfs) {
    LevelMeter m;
    const auto f = sine(0.5f, 0.05f);
    m.add(f.data(), 4800);
    EXPECT_EQ(m.framesInInterval(), 4800u);
    ChannelLevels lv[2];
    m.take(0, lv);
    // 20 * log10(0.5) = -6.02 dB, and a sine's RMS lies 3.01 dB below its peak, at -9.03.
    EXPECT_NEAR(lv[0].peakDb, -6.02, 0.01);
    EXPECT_NEAR(lv[0].rmsDb, -9.03, 0.01);
    EXPECT_NEAR(lv[1].peakDb, -26.02, 0.01);
    EXPECT_NEAR(lv[1].rmsDb, -29.03, 0.01);
    EXPECT_FALSE(lv[0].clip);
    m.take(1, lv);  // an interval without frames is silence
    EXPECT_EQ(lv[0].peakDb, LevelMeter::kFloorDb);
    EXPECT_EQ(lv[0].rmsDb, LevelMeter::kFloorDb);
}

TEST(LevelMeter, HoldsThePeakAndTheClipMarkForTwoSeconds) {
    LevelMeter m;
    ChannelLevels lv[2];
    const auto loud = sine(1.0f, 0.1f);
    m.add(loud.data(), 4800);
    m.take(0, lv);
    EXPECT_TRUE(lv[0].clip);
    EXPECT_FALSE(lv[1].clip);
    const auto quiet = sine(0.1f, 0.1f);
    m.add(quiet.data(), 4800);
    m.take(kSecond, lv);
    EXPECT_NEAR(lv[0].holdDb, 0.0, 0.01);
    EXPECT_NEAR(lv[0].peakDb, -20.0, 0.01);
    EXPECT_TRUE(lv[0].clip);
    m.add(quiet.data(), 4800);
    // One nanosecond past two seconds after the loud interval, so its peak and clip mark have
    // expired.
    m.take(2 * kSecond + 1, lv);
    EXPECT_NEAR(lv[0].holdDb, -20.0, 0.01);
    EXPECT_FALSE(lv[0].clip);
}

TEST(LevelMeter, ANanCountsAsAClipNotAsSilence) {
    LevelMeter m;
    // Comparisons with NaN are false, so a plain maximum would pass over it.
    const float f[4] = {NAN, 0.0f, 0.1f, 0.0f};
    m.add(f, 2);
    ChannelLevels lv[2];
    m.take(0, lv);
    EXPECT_TRUE(lv[0].clip);
    EXPECT_FALSE(std::isnan(lv[0].rmsDb));
}

}  // namespace
