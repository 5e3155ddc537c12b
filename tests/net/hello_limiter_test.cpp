#include <gtest/gtest.h>

#include "net/hello_limiter.h"

namespace {

using Clock = HelloLimiter::Clock;
using std::chrono::seconds;

constexpr uint32_t kA = 0x0A000001;
constexpr uint32_t kB = 0x0A000002;

TEST(HelloLimiter, FiveFailuresWithinTheWindowLockTheAddressOnly) {
    HelloLimiter l;
    const Clock::time_point t0{};
    for (int i = 0; i < 4; ++i) {
        l.recordFailure(kA, t0 + seconds(i * 10));
        EXPECT_FALSE(l.lockedOut(kA, t0 + seconds(i * 10))) << "after failure " << i + 1;
    }
    l.recordFailure(kA, t0 + seconds(59));  // the fifth, 59 s after the first
    EXPECT_TRUE(l.lockedOut(kA, t0 + seconds(59)));
    EXPECT_FALSE(l.lockedOut(kB, t0 + seconds(59)));
}

TEST(HelloLimiter, FailuresSpreadWiderThanTheWindowNeverLock) {
    HelloLimiter l;
    const Clock::time_point t0{};
    for (int i = 0; i < 20; ++i) {
        l.recordFailure(kA, t0 + seconds(i * 15));  // four per minute at most
        EXPECT_FALSE(l.lockedOut(kA, t0 + seconds(i * 15))) << "failure " << i + 1;
    }
}

TEST(HelloLimiter, LockLastsUntilThirtyQuietSecondsAndRefusalsExtendIt) {
    HelloLimiter l;
    const Clock::time_point t0{};
    for (int i = 0; i < 5; ++i) l.recordFailure(kA, t0);
    EXPECT_TRUE(l.lockedOut(kA, t0 + seconds(29)));
    // A hello refused during the lock is a failed attempt: the quiet spell restarts.
    l.recordFailure(kA, t0 + seconds(29));
    EXPECT_TRUE(l.lockedOut(kA, t0 + seconds(58)));
    EXPECT_FALSE(l.lockedOut(kA, t0 + seconds(59)));
    EXPECT_FALSE(l.lockedOut(kA, t0 + seconds(60)));
}

TEST(HelloLimiter, GuessingAgainRightAfterTheLockLocksAgain) {
    HelloLimiter l;
    const Clock::time_point t0{};
    for (int i = 0; i < 5; ++i) l.recordFailure(kA, t0 + seconds(i));
    ASSERT_FALSE(l.lockedOut(kA, t0 + seconds(34)));
    l.recordFailure(kA, t0 + seconds(35));  // still five within the last 60 s
    EXPECT_TRUE(l.lockedOut(kA, t0 + seconds(35)));
    // A full window later the old failures no longer count.
    ASSERT_FALSE(l.lockedOut(kA, t0 + seconds(100)));
    l.recordFailure(kA, t0 + seconds(100));
    EXPECT_FALSE(l.lockedOut(kA, t0 + seconds(100)));
}

TEST(HelloLimiter, ManyAddressesStayBounded) {
    HelloLimiter l;
    const Clock::time_point t0{};
    for (uint32_t a = 0; a < 3 * HelloLimiter::kMaxAddresses; ++a) l.recordFailure(a, t0 + seconds(a / 100));
    EXPECT_LE(l.trackedAddresses(), HelloLimiter::kMaxAddresses);
    // A locked address that keeps failing is among the freshest and stays locked.
    for (int i = 0; i < 5; ++i) l.recordFailure(kA, t0 + seconds(100));
    for (uint32_t a = 0; a < 100; ++a) l.recordFailure(a, t0 + seconds(100));
    EXPECT_TRUE(l.lockedOut(kA, t0 + seconds(100)));
}

}  // namespace
