#include "output/variable_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "output/resampler_kernel.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kBlock = 960;

// Feeds `blocks` blocks of a stereo tone (right channel in antiphase) at the ratio
// ratioAt(block) returns, and compares every output frame with the tone the ideal
// converter would give: the input's phase advanced by the integral of 1 / ratio.
// Returns the signal-to-error ratio in dB over the output past the first block (whose
// start the filter sees with silence before it), and
// the frames produced in all.
struct ToneResult {
    double snrDb;
    uint64_t frames;
};

template <typename RatioAt>
ToneResult runTone(double hz, int blocks, RatioAt ratioAt) {
    VariableResampler rs;
    EXPECT_TRUE(rs.init(kBlock));
    std::vector<float> in(kBlock * 2);
    const double w = 2 * kPi * hz / 48000.0;
    double signal = 0, error = 0;
    uint64_t produced = 0;
    // The output's place on the input's time axis: the first output is the first
    // input frame (the filter's lag shows in the count, not the timing).
    double t = 0;
    double step = 0;
    for (int b = 0; b < blocks; ++b) {
        for (uint32_t i = 0; i < kBlock; ++i) {
            const double v = 0.5 * std::sin(w * (double(b) * kBlock + i));
            in[2 * i] = float(v);
            in[2 * i + 1] = float(-v);
        }
        const double ratio = ratioAt(b);
        const uint32_t n = rs.process(in.data(), kBlock, ratio);
        const double target = 1.0 / ratio;
        if (step == 0) step = target;
        const double glide = (target - step) / std::max<double>(1, n);
        for (uint32_t i = 0; i < n; ++i) {
            const double ideal = 0.5 * std::sin(w * t);
            if (b > 0) {
                const double el = rs.output()[2 * i] - ideal, er = rs.output()[2 * i + 1] + ideal;
                signal += 2 * ideal * ideal;
                error += el * el + er * er;
            }
            step += glide;
            t += step;
        }
        step = target;
        produced += n;
    }
    return {10 * std::log10(signal / std::max(error, 1e-30)), produced};
}

// The glide inside a block is the converter's own business; the reference above
// follows the same rule, so a seam or a phase slip between blocks shows as error.
TEST(VariableResampler, TonesComeThroughCleanAtSteadyAndChangingRatios) {
    struct Case {
        const char* name;
        double hz;
        double ratio;  // steady part
        double sweep;  // amplitude of a slow sweep around it (a period of 60 blocks)
        double minSnrDb;
    };
    const Case cases[] = {
        {"1 kHz at 1.005", 1000, 1.005, 0, 85},   {"1 kHz at 0.995", 1000, 0.995, 0, 85},
        {"1 kHz at exactly 1", 1000, 1.0, 0, 90}, {"1 kHz, ratio moving every block", 1000, 1.0, 0.004, 70},
        {"10 kHz at 1.003", 10000, 1.003, 0, 80}, {"18 kHz at 0.997", 18000, 0.997, 0, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = runTone(c.hz, 60, [&](int b) { return c.ratio + c.sweep * std::sin(2 * kPi * b / 60.0); });
        EXPECT_GT(r.snrDb, c.minSnrDb);
    }
}

TEST(VariableResampler, OutputCountFollowsTheRatioWithNothingLost) {
    for (double ratio : {0.99, 1.0, 1.0003, 1.01}) {
        SCOPED_TRACE(ratio);
        const int blocks = 500;
        const auto r = runTone(440, blocks, [&](int) { return ratio; });
        // All input but the filter's lag comes out, to within a frame.
        const double expected = (double(blocks) * kBlock - VariableResampler::kTaps / 2) * ratio;
        EXPECT_NEAR(double(r.frames), expected, 1.5);
    }
}

TEST(VariableResampler, ClampsRatioAndBlockAndRefusesUnprepared) {
    VariableResampler rs;
    std::vector<float> in(kBlock * 4, 0.25f);
    EXPECT_EQ(rs.process(in.data(), kBlock, 1.0), 0u);
    EXPECT_FALSE(rs.init(0));
    ASSERT_TRUE(rs.init(kBlock));
    // Twice the block is cut to the block; a ratio of 3 acts as 1.1.
    uint64_t total = 0;
    for (int i = 0; i < 100; ++i) total += rs.process(in.data(), kBlock * 2, 3.0);
    EXPECT_NEAR(double(total), (100.0 * kBlock - VariableResampler::kTaps / 2) * 1.1, 1.5);
    // A steady level stays that level.
    const uint32_t n = rs.process(in.data(), kBlock, 1.05);
    ASSERT_GT(n, 0u);
    for (uint32_t i = 0; i < n * 2; ++i) ASSERT_NEAR(rs.output()[i], 0.25f, 1e-4f) << i;
    // After a reset the history is silence again: a new stream starts from zero.
    rs.reset();
    std::vector<float> silence(kBlock * 2, 0.0f);
    const uint32_t m = rs.process(silence.data(), kBlock, 1.0);
    for (uint32_t i = 0; i < m * 2; ++i) ASSERT_EQ(rs.output()[i], 0.0f) << i;
}

// The inner loops against the sums they stand for, on random data: a slip in an
// index or a lane shows as a wrong output. Where the SSE2 loops are built, they
// must give the portable loops' bits, so that every build plays the same audio.
TEST(ResamplerKernel, FilterAndSplitGiveTheirSumsAndCopies) {
    using namespace resampler_kernel;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const auto fill = [&](std::vector<float>& v) {
        for (float& x : v) x = u(rng);
    };
    std::vector<float> c(kTaps), d(kTaps), xl(kTaps), xr(kTaps);
    for (int round = 0; round < 100; ++round) {
        fill(c), fill(d), fill(xl), fill(xr);
        const float a = (u(rng) + 1.0f) / 2;
        double wantL = 0, wantR = 0;
        for (int k = 0; k < kTaps; ++k) {
            const double h = double(c[k]) + double(a) * d[k];
            wantL += xl[k] * h;
            wantR += xr[k] * h;
        }
        float portable[2], built[2];
        filterPortable(c.data(), d.data(), a, xl.data(), xr.data(), portable);
        filter(c.data(), d.data(), a, xl.data(), xr.data(), built);
        ASSERT_NEAR(portable[0], wantL, 1e-5) << round;
        ASSERT_NEAR(portable[1], wantR, 1e-5) << round;
        ASSERT_EQ(built[0], portable[0]) << round;
        ASSERT_EQ(built[1], portable[1]) << round;
    }
    // Counts on either side of the vectors' width, and a block's.
    for (uint32_t count : {0u, 1u, 3u, 4u, 5u, 7u, 960u}) {
        std::vector<float> frames(2 * count), left(count + 1, 9.0f), right(count + 1, 9.0f);
        fill(frames);
        split(frames.data(), count, left.data(), right.data());
        for (uint32_t i = 0; i < count; ++i) {
            ASSERT_EQ(left[i], frames[2 * i]) << count << " " << i;
            ASSERT_EQ(right[i], frames[2 * i + 1]) << count << " " << i;
        }
        EXPECT_EQ(left[count], 9.0f) << "nothing past the count";
        EXPECT_EQ(right[count], 9.0f) << "nothing past the count";
    }
}

}  // namespace
