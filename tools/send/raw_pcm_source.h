#pragma once

#include <cstdio>
#include <vector>

#include "tools/send/chunked_source.h"
#include "tools/send/resampler.h"

enum class RawFormat { S16le, F32le };

// Raw interleaved PCM from a stream (standard input): s16le or f32le, one or two
// channels, any rate, converted to 48 kHz stereo. Mono is copied to both channels.
class RawPcmSource : public ChunkedSource {
public:
    RawPcmSource(std::FILE* in, RawFormat format, int channels, int rate);
    // False when the rate converter could not be set up.
    [[nodiscard]] bool ready() const { return ready_; }

private:
    bool fill() override;

    std::FILE* in_;
    RawFormat format_;
    int channels_;
    int rate_;
    bool ready_ = true;
    bool ended_ = false;
    Resampler resampler_;
};
