/*
 * Turns noisy fill samples into a smooth resampling ratio. Each update() takes the median of the
 * recent window, compares it with the target plus the held offset, and passes the error through a
 * clamped, slew-limited PI law. Times must not run backwards.
 */
#include "output/drift_controller.h"

#include <algorithm>

void DriftController::reset() {
    calibrate();
    integral_ = 0;
    ratio_ = 1;
}

void DriftController::calibrate() {
    rebase();
    calibrating_ = true;
    offset_ = 0;
}

double DriftController::update(double fillSeconds, double targetSeconds, double now) {
    window_.push_back({now, fillSeconds});
    const auto old = std::find_if(window_.begin(), window_.end(),
                                  [&](const Sample& s) { return s.at > now - kWindowSeconds; });
    window_.erase(window_.begin(), old);
    scratch_.clear();
    for (const Sample& s : window_) scratch_.push_back(s.fill);
    // With an even count this picks the upper of the two middle samples.
    const auto mid = scratch_.begin() + static_cast<std::ptrdiff_t>(scratch_.size() / 2);
    std::nth_element(scratch_.begin(), mid, scratch_.end());
    smoothed_ = *mid;

    if (calibrating_) {
        // The window drops samples a full second old, so its span stays just short of that; 0.95 s
        // counts as full.
        if (now - window_.front().at < kWindowSeconds - 0.05) return ratio_;
        offset_ = std::clamp(smoothed_ - targetSeconds, -kMaxOffsetSeconds, kMaxOffsetSeconds);
        calibrating_ = false;
    }
    if (!started_) {
        started_ = true;
        lastAt_ = now;
        return ratio_;
    }
    // A long gap between updates counts as 0.5 s at most, limiting the ratio's step to 0.0025.
    const double dt = std::clamp(now - lastAt_, 0.0, 0.5);
    lastAt_ = now;
    // Too much queued means the device's clock is slower than the feed: fewer
    // output frames per input frame. Both gains are per second of fill error.
    const double error = smoothed_ - targetSeconds - offset_;
    const double kp = 2 * kOmega;
    const double ki = kOmega * kOmega;
    integral_ = std::clamp(integral_ - ki * error * dt, -kMaxDeviation, kMaxDeviation);
    // A fill 10 ms too high takes 0.6 * 0.010 = 0.006 off the ratio, beside the integral.
    const double wanted = std::clamp(1 + integral_ - kp * error, 1 - kMaxDeviation, 1 + kMaxDeviation);
    const double step = kMaxSlew * dt;
    ratio_ = std::clamp(wanted, ratio_ - step, ratio_ + step);
    return ratio_;
}
