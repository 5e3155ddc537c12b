#pragma once

#include <cstddef>

// Where the sender's audio comes from: 48 kHz interleaved stereo float frames.
class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Fills up to `frames` frames; returns how many. Fewer than asked means the
    // source has ended (the caller pads the last packet with silence). May block
    // (standard input).
    virtual size_t read(float* out, size_t frames) = 0;
};
