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
    // The phase is computed afresh from the frame within the current second rather
    // than summed per sample, so rounding can't accumulate over hours; only the
    // phase at the start of each second is carried on, once per second.
    long long frame_ = 0;
    double secondStartPhase_ = 0;  // in cycles, [0, 1)
};
