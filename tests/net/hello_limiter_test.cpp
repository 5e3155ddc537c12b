/*
 * Runs two rate limiters and a source latch on time points the tests make up, so a second's
 * silence or hours of guessing cost no real waiting. HelloLimiter and LineRateLimit both answer
 * yes or no per call, but the second also counts its refusals for a later summary.
 * AudioSourceLatch keeps its holder's address, port and last admission, so the order of the calls
 * matters.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "net/audio_source_latch.h"
#include "net/hello_limiter.h"
#include "net/line_rate_limit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HelloLimiter, GivesABurstThenOneCheckPerIntervalAndSavesNothingWhileFull) {
    HelloLimiter l({5, 1s});
    const Clock::time_point t0{};
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.tryTake(t0)) << "burst check " << i;
    EXPECT_FALSE(l.tryTake(t0));
    EXPECT_FALSE(l.tryTake(t0 + 999ms));
    EXPECT_TRUE(l.tryTake(t0 + 1s));
    // The refusal halfway must not postpone the next check, which still falls due at 2 s.
    EXPECT_FALSE(l.tryTake(t0 + 1500ms));
    EXPECT_TRUE(l.tryTake(t0 + 2s));
    // A long quiet spell refills the burst and no more.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.tryTake(t0 + 1h)) << "after an hour, check " << i;
    // An hour at one check per second would earn 3600, yet only five are granted.
    EXPECT_FALSE(l.tryTake(t0 + 1h));
}

TEST(HelloLimiter, GuessingAFourDigitPinTakesHoursAndACorrectPinCostsNothing) {
    HelloLimiter l;  // the engine's rate
    Clock::time_point t{};
    int checks = 0;
    for (; checks < 10000; t += 10ms) {
        if (l.tryTake(t)) ++checks;
    }
    // Two hours for 10000 checks means fewer than 1.39 a second on average, the opening burst
    // included.
    EXPECT_GT(t - Clock::time_point{}, 2h) << "every 4-digit PIN checked too fast";

    HelloLimiter pairing({2, 1s});
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(pairing.tryTake(Clock::time_point{})) << "pairing " << i;
        // Time stands still here, so without the check handed back the burst of two would refuse
        // the third pairing.
        pairing.giveBack();
    }
}

TEST(LineRateLimit, ShowsAFewPerWindowAndCountsTheRestOnceTheWindowEnds) {
    LineRateLimit limit(3, 1s);
    const Clock::time_point t0{};
    EXPECT_TRUE(limit.quiet());
    int shown = 0;
    for (int i = 0; i < 1000; ++i) shown += limit.allow(t0 + std::chrono::microseconds(i)) ? 1 : 0;
    EXPECT_EQ(shown, 3);
    EXPECT_EQ(limit.takeLeftOut(t0 + 500ms), 0u) << "counted before the burst's window ended";
    EXPECT_FALSE(limit.quiet()) << "a summary is still due: the engine must keep asking";
    EXPECT_EQ(limit.takeLeftOut(t0 + 1s), 997u);
    EXPECT_TRUE(limit.quiet());
    EXPECT_EQ(limit.takeLeftOut(t0 + 5s), 0u) << "the count is handed out once";
    EXPECT_TRUE(limit.allow(t0 + 5s));
}

TEST(AudioSourceLatch, KeepsTheFirstSourceAgainstOtherPortsUntilASecondOfSilence) {
    constexpr uint32_t kHost = 0x7F000001;
    AudioSourceLatch latch;
    const Clock::time_point t0{};
    EXPECT_TRUE(latch.admit(kHost, 5000, t0));
    // Another program on the paired host, interleaved with the real stream.
    for (int i = 1; i <= 100; ++i) {
        const auto t = t0 + i * 10ms;
        EXPECT_FALSE(latch.admit(kHost, 6000, t)) << "injected datagram " << i;
        EXPECT_TRUE(latch.admit(kHost, 5000, t + 5ms));
    }
    // The sender restarts its socket: after a second of silence the new port plays,
    // and is told apart as a new source, whose stream starts afresh.
    const auto last = t0 + 1005ms;
    bool replaced = true;
    EXPECT_TRUE(latch.admit(kHost, 5000, last, &replaced));
    EXPECT_FALSE(replaced) << "the same source";
    // A refused datagram does not extend the holder's time: one millisecond later the same port
    // gets in.
    EXPECT_FALSE(latch.admit(kHost, 5001, last + 999ms, &replaced));
    EXPECT_FALSE(replaced);
    EXPECT_TRUE(latch.admit(kHost, 5001, last + 1s, &replaced));
    EXPECT_TRUE(replaced);
    EXPECT_FALSE(latch.admit(kHost, 5000, last + 1s + 10ms)) << "the old source took the latch back";
    // A pairing edge frees it at once.
    latch.release();
    // The flag is still true from the takeover, so the call itself has to clear it.
    EXPECT_TRUE(latch.admit(0x7F000002, 7000, last + 1s + 20ms, &replaced));
    EXPECT_FALSE(replaced) << "after a pairing edge the stream was reset already";
}

}  // namespace
