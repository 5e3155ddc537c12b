/*
 * Drives SinkRecovery through a loss, a run of attempt checks and a reset with made-up time
 * points, so that nothing waits for real time.
 */
#include "output/sink_recovery.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using Clock = SinkRecovery::Clock;

TEST(SinkRecovery, WarnsOnceAndRetriesAtMostOnceASecond) {
    SinkRecovery r;
    const Clock::time_point t0{};
    EXPECT_FALSE(r.attemptDue(t0 + 5s)) << "nothing to recover before a loss";

    EXPECT_TRUE(r.lose(t0));
    EXPECT_FALSE(r.lose(t0 + 10ms)) << "the second report of the same loss is no news";
    EXPECT_TRUE(r.lost());

    struct Step {
        Clock::duration at;
        bool due;
    };
    // A write every few milliseconds: one attempt per second since the last one.
    const Step steps[] = {{20ms, false},  {999ms, false}, {1000ms, true},  {1001ms, false}, {1999ms, false},
                          {2000ms, true}, {5500ms, true}, {6000ms, false}, {6500ms, true}};
    // The steps share one object, so their order counts: a due attempt restarts the second. The
    // one at 5500 ms makes 6000 too soon and 6500 due again.
    for (const Step& s : steps) {
        EXPECT_EQ(r.attemptDue(t0 + s.at), s.due)
            << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count() << " ms";
    }

    r.reset();
    EXPECT_FALSE(r.lost());
    EXPECT_FALSE(r.attemptDue(t0 + 10s));
    EXPECT_TRUE(r.lose(t0 + 20s)) << "a new loss after the recovery is news again";
}

}  // namespace
