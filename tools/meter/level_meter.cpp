/*
 * Gathers peaks, sums of squares and clips in add(), and take() turns them into dB and clears them
 * for the next interval. Held peaks and clip times survive take(), measured against the time the
 * caller passes in.
 */
#include "tools/meter/level_meter.h"

#include <cmath>

double LevelMeter::toDb(double linear) {
    // The negated test sends NaN to the floor along with zero and negative values.
    if (!(linear > 0)) return kFloorDb;
    const double db = 20.0 * std::log10(linear);
    return db < kFloorDb ? kFloorDb : db;
}

void LevelMeter::add(const float* frames, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < 2; ++c) {
            const double v = frames[2 * i + c];
            const double a = std::fabs(v);
            // A NaN is not audio: it counts as a clip so that it can't pass unseen.
            if (a > peak_[c] || std::isnan(v)) peak_[c] = std::isnan(v) ? 1.0 : a;
            if (a >= 1.0 || std::isnan(v)) clipNow_[c] = true;
            if (!std::isnan(v)) sumSquares_[c] += v * v;
        }
    }
    frames_ += count;
}

void LevelMeter::take(int64_t now, ChannelLevels out[2]) {
    for (int c = 0; c < 2; ++c) {
        const double rms = frames_ ? std::sqrt(sumSquares_[c] / static_cast<double>(frames_)) : 0.0;
        // An equal or higher peak restarts the hold; otherwise it stays for two seconds, then
        // falls to the current interval's peak.
        if (peak_[c] >= hold_[c] || now - holdSince_[c] >= kHoldNanos) {
            hold_[c] = peak_[c];
            holdSince_[c] = now;
        }
        if (clipNow_[c]) clipAt_[c] = now;
        out[c].peakDb = toDb(peak_[c]);
        out[c].rmsDb = toDb(rms);
        out[c].holdDb = toDb(hold_[c]);
        out[c].clip = now - clipAt_[c] < kHoldNanos;
        peak_[c] = 0;
        sumSquares_[c] = 0;
        clipNow_[c] = false;
    }
    frames_ = 0;
}
