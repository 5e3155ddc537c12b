#pragma once

#include <chrono>

// What a sink does about a cable that went away mid-stream (driver removed, sink
// unloaded, audio server restarted, stream invalidated by a format change): it
// warns once, and tries to reconnect by name at most once a second until the
// cable is back. The clock is the caller's, so the pacing can be tested.
class SinkRecovery {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kRetryInterval = std::chrono::seconds(1);

    // The cable went away at `now`. True when this is news (the caller warns then);
    // false while it is already known to be gone.
    bool lose(Clock::time_point now);
    // While lost: true when a reconnect attempt is due at `now`, which then counts
    // as made. The first attempt comes one interval after the loss.
    bool attemptDue(Clock::time_point now);
    // The cable is back, or the sink was closed: forget the loss.
    void reset() { lost_ = false; }
    bool lost() const { return lost_; }

private:
    bool lost_ = false;
    Clock::time_point lastAttempt_{};
};
