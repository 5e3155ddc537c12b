/*
 * A token bucket: tryTake credits the whole intervals elapsed, then spends one check, which
 * giveBack can return up to burst.
 */
#include "net/hello_limiter.h"

void HelloLimiter::refill(Clock::time_point now) {
    if (!started_) {
        started_ = true;
        refilledAt_ = now;
        return;
    }
    if (checks_ >= rate_.burst) {
        // A full budget does not save up: time spent full earns nothing.
        refilledAt_ = now;
        return;
    }
    const auto earned = (now - refilledAt_) / rate_.interval;
    if (earned <= 0) return;
    // Keeps the remainder: 2.5 intervals credit 2, and 0.5 carries over unless the budget fills.
    refilledAt_ += earned * rate_.interval;
    // Compared before the cast, so a long gap cannot overflow int.
    checks_ = earned >= rate_.burst - checks_ ? rate_.burst : checks_ + static_cast<int>(earned);
    if (checks_ >= rate_.burst) refilledAt_ = now;
}

bool HelloLimiter::tryTake(Clock::time_point now) {
    refill(now);
    if (checks_ <= 0) return false;
    --checks_;
    return true;
}

void HelloLimiter::giveBack() {
    if (checks_ < rate_.burst) ++checks_;
}
