#include "net/hello_limiter.h"

#include <iterator>

bool HelloLimiter::lockedOut(uint32_t address, Clock::time_point now) {
    const auto it = records_.find(address);
    if (it == records_.end() || !it->second.locked) return false;
    if (now - it->second.lastFailure < kQuiet) return true;
    // The lock ends after a quiet spell; failures still inside the window keep
    // counting, so a guesser that resumes at once is locked again by its next miss.
    it->second.locked = false;
    return false;
}

void HelloLimiter::recordFailure(uint32_t address, Clock::time_point now) {
    if (records_.size() >= kMaxAddresses && records_.find(address) == records_.end()) forgetStale(now);
    Record& r = records_[address];
    while (!r.failures.empty() && now - r.failures.front() >= kWindow) r.failures.pop_front();
    r.failures.push_back(now);
    // Only the last kMaxFailures matter for the rule.
    while (r.failures.size() > static_cast<size_t>(kMaxFailures)) r.failures.pop_front();
    r.lastFailure = now;
    if (r.failures.size() >= static_cast<size_t>(kMaxFailures)) r.locked = true;
}

void HelloLimiter::forgetStale(Clock::time_point now) {
    // Records with nothing left to enforce go first.
    for (auto it = records_.begin(); it != records_.end();) {
        const bool quiet = now - it->second.lastFailure >= kWindow;
        it = quiet ? records_.erase(it) : std::next(it);
    }
    if (records_.size() < kMaxAddresses) return;
    auto stalest = records_.begin();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        if (it->second.lastFailure < stalest->second.lastFailure) stalest = it;
    }
    records_.erase(stalest);
}
