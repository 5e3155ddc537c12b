#include "output/variable_resampler.h"

#include <samplerate.h>

#include <algorithm>

namespace {

constexpr double kMinRatio = 0.9;
constexpr double kMaxRatio = 1.1;

}  // namespace

bool VariableResampler::init(uint32_t maxFrames) {
    close();
    if (maxFrames == 0) return false;
    int error = 0;
    // The fastest sinc converter: 97 dB of signal to noise over 80 % of the band,
    // which is beyond what the Opus stream carries, at a fraction of the medium
    // converter's cost on the engine's only thread.
    state_ = src_new(SRC_SINC_FASTEST, 2, &error);
    if (!state_) return false;
    maxFrames_ = maxFrames;
    // A block at the highest ratio plus what the filter may release at once.
    out_.assign((static_cast<size_t>(maxFrames * kMaxRatio) + 1 + 256) * 2, 0.0f);
    return true;
}

uint32_t VariableResampler::process(const float* frames, uint32_t count, double ratio) {
    if (!state_) return 0;
    SRC_DATA data{};
    data.data_in = frames;
    data.input_frames = std::min(count, maxFrames_);
    data.data_out = out_.data();
    data.output_frames = static_cast<long>(out_.size() / 2);
    data.src_ratio = std::clamp(ratio, kMinRatio, kMaxRatio);
    data.end_of_input = 0;
    if (src_process(state_, &data) != 0) return 0;
    return static_cast<uint32_t>(data.output_frames_gen);
}

void VariableResampler::reset() {
    if (state_) src_reset(state_);
}

void VariableResampler::close() {
    if (state_) src_delete(state_);
    state_ = nullptr;
    maxFrames_ = 0;
    out_.clear();
}
