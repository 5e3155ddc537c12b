// The playout against a simulated device: a sender's clock and a device's clock
// that disagree, network jitter, stalls and bursts, all on simulated time, so a
// ten-minute session runs in milliseconds and every run is the same.

#include "output/playout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using Clock = Playout::Clock;

// A device that plays `rate` frames a second of simulated time (its own clock, off
// by ppm from the nominal 48 kHz), with a 400 ms buffer, and runs dry rather than
// owe frames.
class SimDevice final : public PlayoutSink {
public:
    explicit SimDevice(double ppm) : rate_(48000.0 * (1 + ppm * 1e-6)) {}
    int64_t queuedFrames() override { return connected ? static_cast<int64_t>(queued_) : -1; }
    uint32_t write(const float* frames, uint32_t count) override {
        if (!connected) return 0;
        const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(std::max(0.0, 19200 - queued_)));
        for (uint32_t i = 0; i < n; ++i) nonZero += frames[2 * i] != 0.0f;
        queued_ += n;
        written += n;
        return n;
    }
    uint32_t rate() const override { return 48000; }
    void setLatencyTarget(uint32_t ms) override { latencyTarget = ms; }

    void advance(double seconds) {
        const double play = rate_ * seconds;
        if (play > queued_ + 1e-9 && playing) ++dryRuns;
        playing = play <= queued_;
        queued_ = std::max(0.0, queued_ - play);
    }
    double queuedMs() const { return queued_ / 48.0; }

    bool connected = true;
    bool playing = false;
    int dryRuns = 0;
    uint64_t written = 0;
    uint64_t nonZero = 0;
    uint32_t latencyTarget = 0;

private:
    double rate_;
    double queued_ = 0;
};

// The engine's side: a sender whose packet clock is off by ppm, a network that
// delays each packet by up to jitterMs (in order, as the jitter buffer hands them
// out), an engine pass at each arrival or after 20 ms without one.
struct Session {
    Session(double sender, double devicePpm, double jitter = 8)
        : device(devicePpm), playout(device), senderPpm(sender), jitterMs(jitter), random(7) {}

    // Runs until `until` seconds; `deliver` may hold packets back (a stall) by
    // returning a later arrival time for the packet sent at `sent`, or lose it
    // (a negative time).
    template <class Deliver>
    void run(double until, Deliver deliver) {
        const std::vector<float> block(960 * 2, 0.25f);
        const double interval = 0.020 / (1 + senderPpm * 1e-6);
        std::uniform_real_distribution<double> jitter(0, jitterMs / 1000);
        while (now < until) {
            // Packets of the jitter target go out before the first pop (priming).
            while (nextSend <= now + 1e-12) {
                const double arrival = deliver(nextSend);
                const double delay = jitter(random);
                nextSend += interval;
                if (arrival < 0) continue;  // lost
                lastArrival = std::max(lastArrival, arrival + delay);
                arrivals.push_back(lastArrival);
            }
            const double nextArrival = arrivals.empty() ? 1e9 : arrivals.front();
            const double step = std::min({0.020, std::max(0.0, nextArrival - now), nextSend - now});
            device.advance(step);
            now += step;
            int delivered = 0;
            while (!arrivals.empty() && arrivals.front() <= now + 1e-12) {
                arrivals.erase(arrivals.begin());
                ++delivered;
            }
            if (!primed && (delivered += held) < primeBlocks) {
                held = delivered;
                delivered = 0;
            } else {
                primed = true;
            }
            for (int i = 0; i < delivered; ++i) playout.push(block.data(), 960);
            playout.pass(Clock::time_point{} +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(now)));
            fills.push_back({now, device.queuedMs()});
            ratios.push_back(playout.stats().ratio);
        }
    }
    void run(double until) {
        run(until, [](double sent) { return sent; });
    }

    struct Fill {
        double at;
        double ms;
    };
    // The fill's range after `from` seconds.
    std::pair<double, double> range(double from) const {
        double lo = 1e9, hi = -1e9;
        for (const Fill& f : fills) {
            if (f.at < from) continue;
            lo = std::min(lo, f.ms);
            hi = std::max(hi, f.ms);
        }
        return {lo, hi};
    }

    SimDevice device;
    Playout playout;
    double senderPpm;
    double jitterMs;
    std::mt19937 random;
    double now = 0;
    double nextSend = 0;
    double lastArrival = 0;
    std::vector<double> arrivals;
    int primeBlocks = 4;
    int held = 0;
    bool primed = false;
    std::vector<Fill> fills;
    std::vector<double> ratios;
};

TEST(Playout, HoldsTheFillAtTheTargetForEveryClockPair) {
    struct Case {
        double senderPpm;
        double devicePpm;
    };
    // A phone's crystal and worse, into a cable on the system clock and into one
    // whose own clock runs fast as the test server's null sink does.
    const Case cases[] = {{0, 0}, {-1000, 0}, {1000, 0}, {-5000, 500}, {5000, 500}, {-5000, -500}, {5000, -500}};
    for (const Case& c : cases) {
        SCOPED_TRACE("sender " + std::to_string(c.senderPpm) + " ppm, device " + std::to_string(c.devicePpm) + " ppm");
        Session s(c.senderPpm, c.devicePpm);
        s.run(100);
        const double target = s.playout.stats().targetMs;
        EXPECT_EQ(target, 110);
        const auto [lo, hi] = s.range(30);
        // After-write samples swing by a block and the jitter below the target.
        EXPECT_GT(lo, target - 45) << "fill after the warm-up";
        EXPECT_LT(hi, target + 20);
        EXPECT_EQ(s.device.dryRuns, 0);
        EXPECT_EQ(s.playout.stats().underruns, 0u);
        EXPECT_EQ(s.playout.stats().framesShed, 0u);
        const double expected = (1 + c.devicePpm * 1e-6) / (1 + c.senderPpm * 1e-6);
        // The ratio found is the clock pair's, on average over the last half minute
        // (it moves a little with the network's jitter).
        double sum = 0;
        size_t n = 0;
        for (size_t i = 0; i < s.ratios.size(); ++i) {
            if (s.fills[i].at < 70) continue;
            sum += s.ratios[i];
            ++n;
        }
        EXPECT_NEAR(sum / static_cast<double>(n), expected, 0.0002);
        double maxStep = 0;
        for (size_t i = 1; i < s.ratios.size(); ++i)
            maxStep = std::max(maxStep, std::fabs(s.ratios[i] - s.ratios[i - 1]));
        // A pass is at most 20 ms apart.
        EXPECT_LE(maxStep, DriftController::kMaxSlew * 0.020 + 1e-12) << "the ratio glides";
        for (double r : s.ratios) ASSERT_LE(std::fabs(r - 1), DriftController::kMaxDeviation + 1e-12);
    }
}

}  // namespace

namespace {

constexpr double kLost = -1;

TEST(Playout, AStallThatEmptiesTheDeviceIsRefilledToTheTarget) {
    Session s(-1000, 500);
    // Half a second of packets never arrives: the device runs dry once.
    s.run(60, [](double sent) { return sent >= 20 && sent < 20.5 ? kLost : sent; });
    EXPECT_EQ(s.device.dryRuns, 1);
    EXPECT_EQ(s.playout.stats().underruns, 1u);
    EXPECT_EQ(s.playout.stats().framesShed, 0u);
    // Refilled by the playout at once, not crept back to by the controller.
    double refilled = 0;
    for (const Session::Fill& f : s.fills) {
        if (f.at > 20.5 + 0.15 && refilled == 0 && f.ms > 0) refilled = f.ms;
    }
    EXPECT_GT(refilled, 110 - 25);
    const auto [lo, hi] = s.range(25);
    EXPECT_GT(lo, 110 - 45);
    EXPECT_LT(hi, 110 + 20);
}

TEST(Playout, ABurstIsShedAtOnceDownToTheTarget) {
    // A second of packets held back by the link, then delivered at once.
    struct Case {
        const char* name;
        double stall;
    };
    // One that leaves the device playing (shed from a full buffer) and one
    // that ran it dry first (shed, then nothing to pad).
    for (const Case& c : {Case{"short stall", 0.08}, Case{"long stall", 1.0}}) {
        SCOPED_TRACE(c.name);
        Session s(1000, 500);
        const double stall = c.stall;
        s.run(40, [&](double sent) { return sent >= 20 && sent < 20 + stall ? 20 + stall : sent; });
        // Only the long stall lets the device run dry.
        EXPECT_EQ(s.device.dryRuns, stall > 0.1 ? 1 : 0);
        if (stall > 0.1) {
            EXPECT_GT(s.playout.stats().framesShed, 40u * 960);
        }
        double highest = 0;
        for (const Session::Fill& f : s.fills) {
            if (f.at > 20) highest = std::max(highest, f.ms);
        }
        EXPECT_LT(highest, 110 + 80 + 20) << "the excess never stays";
        const auto [lo, hi] = s.range(30);
        EXPECT_GT(lo, 110 - 45);
        EXPECT_LT(hi, 110 + 20);
    }
}

TEST(Playout, AModeChangeMovesTheFillWithinSecondsAndWithoutAGlitch) {
    Session s(-5000, 500);
    s.run(40);
    struct Step {
        int32_t packets;
        double targetMs;
    };
    double at = 40;
    for (const Step& step : {Step{8, 190}, Step{2, 70}, Step{4, 110}}) {
        SCOPED_TRACE(step.packets);
        s.playout.setJitterTarget(step.packets);
        EXPECT_EQ(s.device.latencyTarget, step.targetMs) << "the device is told";
        // 120 ms at the most, while half a percent of clock difference is carried.
        at += 40;
        s.run(at);
        const auto [lo, hi] = s.range(at - 10);
        EXPECT_GT(lo, step.targetMs - 45);
        EXPECT_LT(hi, step.targetMs + 25);
    }
    EXPECT_EQ(s.device.dryRuns, 0);
    EXPECT_EQ(s.playout.stats().framesShed, 0u);
    for (double r : s.ratios) ASSERT_LE(std::fabs(r - 1), DriftController::kMaxDeviation + 1e-12);
}

TEST(Playout, ARestartForgetsTheClockPairAndAMissingCablePassesBlocksOn) {
    Session s(5000, 0);
    s.run(30);
    EXPECT_LT(s.playout.stats().ratio, 0.997);
    s.playout.restart();
    EXPECT_EQ(s.playout.stats().ratio, 1.0);

    s.device.connected = false;
    const uint64_t before = s.device.written;
    s.run(31);
    EXPECT_EQ(s.playout.stats().fillMs, -1);
    EXPECT_EQ(s.device.written, before) << "the sink was asked (and wrote nothing)";
    s.device.connected = true;
    s.run(70);
    EXPECT_EQ(s.playout.stats().underruns, 0u) << "a cable that comes back starts fresh, no underrun";
    const auto [lo, hi] = s.range(60);
    EXPECT_GT(lo, 110 - 45);
    EXPECT_LT(hi, 110 + 20);
}

}  // namespace
