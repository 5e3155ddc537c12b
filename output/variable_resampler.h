#pragma once

#include <cstdint>
#include <vector>

// Stretches or squeezes 48 kHz interleaved stereo float blocks by a ratio that may
// change from one block to the next. The step glides from the previous ratio to the
// new one across a block, so a change never steps, and the filter's history is kept
// between blocks, so consecutive blocks join without a seam.
//
// The converter is a windowed-sinc interpolator built for ratios close to 1: the
// filter never has to narrow for downsampling, so one table serves every ratio and
// a ratio change costs nothing. The general-purpose libraries we measured cost
// several times as much on the cable's feed: one rebuilds its filter table on every
// ratio change, the others' variable-rate converters are built for wide ratios (the
// figures are in the README's benchmark section).
class VariableResampler {
public:
    // Filter taps per output frame; the output lags the input by half of them.
    static constexpr int kTaps = 24;
    // Table phases per input frame; coefficients are interpolated between them.
    static constexpr int kPhases = 256;

    VariableResampler() = default;
    VariableResampler(const VariableResampler&) = delete;
    VariableResampler& operator=(const VariableResampler&) = delete;

    // Prepares for blocks of up to maxFrames frames; false, and closed, when
    // maxFrames is 0.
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
    uint32_t maxFrames_ = 0;
    // Per phase, its kTaps coefficients, then their differences to the next phase's.
    std::vector<float> table_;
    // Input history, a channel each: the frames the next output still needs. Apart,
    // both channels share one set of coefficients formed per output, and each
    // output loads a third fewer floats than from interleaved frames.
    std::vector<float> left_;
    std::vector<float> right_;
    uint32_t held_ = 0;      // frames in left_ and right_
    uint64_t position_ = 0;  // next output's place in the history: input frames, 32 bits of fraction
    double step_ = 0;        // input frames per output frame; 0 before the first block
    std::vector<float> out_;
};
