#pragma once

#include <chrono>
#include <cstdint>

// Keeps console output bounded when outside input can trigger a line at will:
// at most kPerWindow lines per window pass, the rest are counted, and the count
// is handed out once the window they fell in has ended, for one summary line.
// Times are passed in, so the rule can be checked without waiting.
class LineRateLimit {
public:
    using Clock = std::chrono::steady_clock;

    LineRateLimit(int perWindow, Clock::duration window) : perWindow_(perWindow), window_(window) {}

    // True when a line may be printed now; otherwise it is counted as left out.
    [[nodiscard]] bool allow(Clock::time_point now) {
        roll(now);
        if (shown_ < perWindow_) {
            ++shown_;
            return true;
        }
        ++leftOut_;
        return false;
    }
    // The lines left out in windows that have ended, once; 0 while the window in
    // which they were left out is still open, so one summary covers a whole burst.
    [[nodiscard]] uint64_t takeLeftOut(Clock::time_point now) {
        roll(now);
        const uint64_t n = ended_;
        ended_ = 0;
        return n;
    }

    // Nothing left out is waiting to be summed up.
    [[nodiscard]] bool quiet() const { return leftOut_ == 0 && ended_ == 0; }

private:
    void roll(Clock::time_point now) {
        if (started_ && now - windowStart_ < window_) return;
        started_ = true;
        windowStart_ = now;
        shown_ = 0;
        ended_ += leftOut_;
        leftOut_ = 0;
    }

    int perWindow_;
    Clock::duration window_;
    Clock::time_point windowStart_{};
    bool started_ = false;
    int shown_ = 0;
    uint64_t leftOut_ = 0;
    uint64_t ended_ = 0;
};
