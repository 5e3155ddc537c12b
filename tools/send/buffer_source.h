#pragma once

#include <vector>

#include "tools/send/audio_source.h"

// Plays decoded audio held in memory (a WAV file), once or repeated.
class BufferSource : public AudioSource {
public:
    // `stereo48k`: interleaved stereo frames at 48 kHz.
    BufferSource(std::vector<float> stereo48k, bool loop) : pcm_(std::move(stereo48k)), loop_(loop) {}
    size_t read(float* out, size_t frames) override;

private:
    std::vector<float> pcm_;
    bool loop_;
    size_t pos_ = 0;  // next frame
};
