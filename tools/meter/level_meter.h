#pragma once

// Per-channel levels of stereo audio over an interval, with peak hold and clip
// indication kept across intervals for a display.

#include <cstddef>
#include <cstdint>

struct ChannelLevels {
    double peakDb = -100;  // dBFS, floored at kFloorDb
    double rmsDb = -100;
    double holdDb = -100;  // highest peak of the last kHoldNanos
    bool clip = false;     // a sample reached full scale within the last kHoldNanos
};

class LevelMeter {
public:
    static constexpr double kFloorDb = -100;
    static constexpr int64_t kHoldNanos = 2000000000;

    // Adds interleaved stereo frames to the current interval.
    void add(const float* frames, size_t count);
    // Ends the interval at time `now` (nanoseconds) and returns its levels; an
    // interval without frames reads as silence.
    void take(int64_t now, ChannelLevels out[2]);
    uint64_t framesInInterval() const { return frames_; }

    static double toDb(double linear);

private:
    double peak_[2] = {0, 0};
    double sumSquares_[2] = {0, 0};
    uint64_t frames_ = 0;
    bool clipNow_[2] = {false, false};
    double hold_[2] = {0, 0};
    int64_t holdSince_[2] = {0, 0};
    int64_t clipAt_[2] = {INT64_MIN / 2, INT64_MIN / 2};
};
