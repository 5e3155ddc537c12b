#pragma once

#include <cstdint>
#include <vector>

struct SRC_STATE_tag;

// Stretches or squeezes 48 kHz interleaved stereo float blocks by a ratio that may
// change from one block to the next (libsamplerate, whose sinc converters glide
// from the previous ratio to the new one across a call, so a change never steps).
// State is kept between blocks, so consecutive blocks join without a seam.
class VariableResampler {
public:
    VariableResampler() = default;
    ~VariableResampler() { close(); }
    VariableResampler(const VariableResampler&) = delete;
    VariableResampler& operator=(const VariableResampler&) = delete;

    // Prepares for blocks of up to maxFrames frames; false, and closed, when
    // libsamplerate cannot be set up.
    [[nodiscard]] bool init(uint32_t maxFrames);
    // Resamples up to maxFrames of the given frames (the rest are dropped) with
    // `ratio` output frames per input frame (clamped to 0.9..1.1) and returns the
    // frames now ready at output(). Returns 0 when not initialised.
    uint32_t process(const float* frames, uint32_t count, double ratio);
    const float* output() const { return out_.data(); }
    // Drops what the filter holds: the next block starts a new stream.
    void reset();
    void close();

private:
    SRC_STATE_tag* state_ = nullptr;
    uint32_t maxFrames_ = 0;
    std::vector<float> out_;
};
