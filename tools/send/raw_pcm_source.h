#pragma once

#include <cstdio>
#include <vector>

#include "tools/send/audio_source.h"
#include "tools/send/resampler.h"

enum class RawFormat { S16le, F32le };

// Raw interleaved PCM from a stream (standard input): s16le or f32le, one or two
// channels, any rate, converted to 48 kHz stereo. Mono is copied to both channels.
class RawPcmSource : public AudioSource {
public:
    RawPcmSource(std::FILE* in, RawFormat format, int channels, int rate);
    // False when the rate converter could not be set up.
    [[nodiscard]] bool ready() const { return ready_; }
    size_t read(float* out, size_t frames) override;

private:
    // Reads one chunk of input and converts it into pending_; false at the end.
    bool fill();

    std::FILE* in_;
    RawFormat format_;
    int channels_;
    int rate_;
    bool ready_ = true;
    bool ended_ = false;
    Resampler resampler_;
    std::vector<float> pending_;  // converted stereo 48 kHz frames not yet handed out
    size_t pendingPos_ = 0;       // in samples
};
