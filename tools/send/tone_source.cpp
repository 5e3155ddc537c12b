#include "tools/send/tone_source.h"

#include <cmath>

size_t ToneSource::read(float* out, size_t frames) {
    constexpr double kTwoPi = 6.283185307179586;
    // Over one whole second the phase advances by hz cycles; only its fraction matters.
    const double perSecond = hz_ - std::floor(hz_);
    for (size_t i = 0; i < frames; ++i) {
        const double cycles = secondStartPhase_ + hz_ * static_cast<double>(frame_) / 48000.0;
        const float v = amplitude_ * static_cast<float>(std::sin(kTwoPi * (cycles - std::floor(cycles))));
        out[2 * i] = v;
        out[2 * i + 1] = v;
        if (++frame_ == 48000) {
            frame_ = 0;
            secondStartPhase_ += perSecond;
            secondStartPhase_ -= std::floor(secondStartPhase_);
        }
    }
    return frames;
}
