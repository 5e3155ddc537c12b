/*
 * Wraps one libsamplerate state that carries the filter's history from call to call, so a stream
 * can be converted block by block. open comes first, then process for each block with `last` set
 * on the final one, then close. resampleAll takes the same path once over a whole buffer and then
 * sets its exact length.
 */
#include "tools/send/resampler.h"

#include <samplerate.h>

bool Resampler::open(int channels, int inRate, int outRate) {
    close();
    int error = 0;
    SRC_STATE* s = src_new(SRC_SINC_MEDIUM_QUALITY, channels, &error);
    if (!s) return false;
    state_ = s;
    channels_ = channels;
    ratio_ = static_cast<double>(outRate) / inRate;
    return true;
}

bool Resampler::process(const float* in, size_t frames, bool last, std::vector<float>& out) {
    if (!state_) return false;
    auto* s = static_cast<SRC_STATE*>(state_);
    // The expected output plus 256 spare frames: 240 frames at ratio 2 get 480 + 256 = 736. If
    // that is too little, the loop goes round again with what input is left.
    const size_t room = static_cast<size_t>(static_cast<double>(frames) * ratio_) + 256;
    std::vector<float> chunk(room * static_cast<size_t>(channels_));
    SRC_DATA d{};
    d.data_in = in;
    d.input_frames = static_cast<long>(frames);
    d.src_ratio = ratio_;
    // At the end the converter is called until it has nothing more to give.
    for (;;) {
        d.data_out = chunk.data();
        d.output_frames = static_cast<long>(room);
        d.end_of_input = last ? 1 : 0;
        if (src_process(s, &d) != 0) return false;
        out.insert(out.end(), chunk.begin(), chunk.begin() + d.output_frames_gen * channels_);
        d.data_in += d.input_frames_used * channels_;
        d.input_frames -= d.input_frames_used;
        if (d.input_frames == 0 && (!last || d.output_frames_gen == 0)) return true;
        // No input taken and nothing produced means another round would change nothing, so this
        // ends the loop.
        if (d.input_frames_used == 0 && d.output_frames_gen == 0) return true;
    }
}

void Resampler::close() {
    if (state_) src_delete(static_cast<SRC_STATE*>(state_));
    state_ = nullptr;
}

bool resampleAll(const std::vector<float>& in, int channels, int inRate, int outRate, std::vector<float>& out) {
    out.clear();
    if (inRate == outRate) {
        out = in;
        return true;
    }
    Resampler r;
    const size_t frames = in.size() / static_cast<size_t>(channels);
    if (!r.open(channels, inRate, outRate) || !r.process(in.data(), frames, true, out)) return false;
    // The converter's flush may give a few frames more (or fewer) than the exact
    // length; a file keeps its duration: 3 s at 44.1 kHz are exactly 144000 frames.
    const auto exact = static_cast<size_t>((static_cast<unsigned long long>(frames) * outRate + inRate / 2) / inRate);
    // Cuts the surplus or pads with silence. Half of inRate rounds to nearest: 100 frames from
    // 44100 to 48000 Hz are 108.8, so 109.
    out.resize(exact * static_cast<size_t>(channels), 0.0f);
    return true;
}
