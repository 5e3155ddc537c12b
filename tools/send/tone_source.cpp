#include "tools/send/tone_source.h"

#include <cmath>

size_t ToneSource::read(float* out, size_t frames) {
    constexpr double kTwoPi = 6.283185307179586;
    // Over one whole second the phase advances by hz cycles; only its fraction matters.
    const double secondPhase = hz_ - std::floor(hz_);
    for (size_t i = 0; i < frames; ++i) {
        const double cycles = static_cast<double>(cycles_) * secondPhase + hz_ * static_cast<double>(frame_) / 48000.0;
        const float v = amplitude_ * static_cast<float>(std::sin(kTwoPi * (cycles - std::floor(cycles))));
        out[2 * i] = v;
        out[2 * i + 1] = v;
        if (++frame_ == 48000) {
            frame_ = 0;
            cycles_ = (cycles_ + 1) % 1000000;
        }
    }
    return frames;
}
