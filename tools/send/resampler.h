#pragma once

// Streaming sample-rate conversion to 48 kHz with libsamplerate (band-limited
// sinc interpolation), for WAV files and raw input at other rates.

#include <cstddef>
#include <vector>

class Resampler {
public:
    Resampler() = default;
    ~Resampler() { close(); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Prepares a converter from `inRate` to `outRate` for `channels` interleaved channels.
    [[nodiscard]] bool open(int channels, int inRate, int outRate);
    // Converts `frames` interleaved input frames and appends the output to `out`;
    // `last` flushes the converter's delay line at the end of the input.
    [[nodiscard]] bool process(const float* in, size_t frames, bool last, std::vector<float>& out);
    void close();

private:
    void* state_ = nullptr;  // SRC_STATE
    int channels_ = 0;
    double ratio_ = 1.0;
};

// Converts a whole interleaved buffer; false when libsamplerate refused.
[[nodiscard]] bool resampleAll(const std::vector<float>& in, int channels, int inRate, int outRate,
                               std::vector<float>& out);
