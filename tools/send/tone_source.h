#pragma once

#include "tools/send/audio_source.h"

// A sine tone, the same on both channels, endless.
class ToneSource : public AudioSource {
public:
    ToneSource(double hz, float amplitude) : hz_(hz), amplitude_(amplitude) {}
    size_t read(float* out, size_t frames) override;

private:
    double hz_;
    float amplitude_;
    // Frames since the start modulo one second: the phase is computed from it
    // afresh each time rather than summed, so no rounding accumulates over hours.
    long long frame_ = 0;
    long long cycles_ = 0;  // whole seconds passed, for non-integer frequencies
};
