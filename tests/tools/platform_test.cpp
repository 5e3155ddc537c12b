// The tools' platform layer: the clock that paces the sender and the terminal check.

#include <gtest/gtest.h>

#include <cstdio>

#include "tools/common/mono_clock.h"
#include "tools/common/terminal.h"

namespace {

TEST(MonoClock, SleepsUntilTheDeadlineNeverShortOfIt) {
    int64_t last = monoNow();
    for (const int64_t step : {int64_t{0}, int64_t{1}, 500 * int64_t{1000}, 3 * kNanosPerMilli, 21 * kNanosPerMilli}) {
        const int64_t deadline = monoNow() + step;
        sleepUntil(deadline);
        const int64_t now = monoNow();
        EXPECT_GE(now, deadline) << step;
        EXPECT_GE(now, last);
        last = now;
    }
    sleepUntil(monoNow() - kNanosPerMilli);  // a deadline in the past returns at once
}

TEST(Terminal, AFileIsNoTerminal) {
    std::FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    EXPECT_FALSE(isTerminal(f));
    std::fclose(f);
}

}  // namespace
