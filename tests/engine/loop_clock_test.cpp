// The loop's clock is read beside the steady clock (the control server's timers,
// the stream's statistics), so its time points must be the same clock's.

#include "loop_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(LoopClock, ReadsTheSteadyClock) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 3; ++i) {
        const auto before = std::chrono::steady_clock::now();
        const auto now = loopClockNow();
        const auto after = std::chrono::steady_clock::now();
        EXPECT_LE(before, now);
        EXPECT_LE(now, after);
        std::this_thread::sleep_for(2ms);
    }
    // It advances at the steady clock's rate, not in coarse steps.
    const auto a = loopClockNow();
    std::this_thread::sleep_for(5ms);
    const auto b = loopClockNow();
    EXPECT_GE(b - a, 5ms);
    EXPECT_LT(b - a, 1s);
}

}  // namespace
