#pragma once

#include <cstddef>
#include <vector>

// Steers the resampling ratio (output frames per input frame) that holds a device
// buffer's fill at a target, in seconds of audio. The two clocks at either end of
// the stream never agree, so the fill creeps by their difference unless the feed
// is stretched or squeezed to match.
//
// The fill is sampled once per engine pass and is noisy: it saw-tooths by a block
// per pass, and network jitter moves it by tens of milliseconds. The controller
// therefore works on the median of the last second of samples, which a late
// packet or a short stall does not move, and steers it with a PI law tuned
// critically damped with a time constant of a few seconds. The integral term
// carries the clock difference once it has been learnt; the ratio is clamped to
// +-kMaxDeviation and slew-limited, so it only ever glides (a change of 0.1 % is
// 1.7 cents of pitch, spread over a second).
class DriftController {
public:
    static constexpr double kMaxDeviation = 0.01;
    // Of the ratio, per second.
    static constexpr double kMaxSlew = 0.005;
    static constexpr double kWindowSeconds = 1.0;
    // Natural frequency of the closed loop, rad/s.
    static constexpr double kOmega = 0.3;
    static constexpr double kMaxOffsetSeconds = 0.030;

    // Forgets everything, the learnt clock difference too: a new stream, maybe from
    // another sender.
    void reset();
    // Forgets the fill history but keeps the clock difference: after the fill was
    // set anew (shed after a burst).
    // Inline: an idle engine calls it in every pass.
    void rebase() {
        window_.clear();
        smoothed_ = 0;
        started_ = false;
    }
    // As rebase, and the first second's median fill becomes the level held: after
    // the fill was built to the target from an empty device. A device's reported
    // fill right after a start need not agree with what was written (libpulse adds
    // the server's own latency once it plays), and steering that difference away
    // would only bend the pitch; up to kMaxOffsetSeconds of it is kept.
    void calibrate();
    // Feeds one fill sample taken at `now` (seconds, any monotonic origin) against
    // `target`; returns the ratio to resample with from now on.
    double update(double fillSeconds, double targetSeconds, double now);
    double ratio() const { return ratio_; }
    // The clock difference learnt so far, as the ratio's deviation from 1.
    double drift() const { return integral_; }
    // The median fill of the last window; 0 before the first sample.
    double smoothedFill() const { return smoothed_; }

private:
    struct Sample {
        double at;
        double fill;
    };

    std::vector<Sample> window_;
    std::vector<double> scratch_;
    double integral_ = 0;  // the learnt part of the ratio, as a deviation from 1
    double ratio_ = 1;
    double smoothed_ = 0;
    double lastAt_ = 0;
    double offset_ = 0;  // the level held, relative to the target
    bool started_ = false;
    bool calibrating_ = true;
};
