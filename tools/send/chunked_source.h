#pragma once

#include <vector>

#include "tools/send/audio_source.h"

// A source that makes its 48 kHz stereo frames a chunk at a time (read from a
// stream or file and converted) and hands them out in whatever pieces are asked for.
class ChunkedSource : public AudioSource {
public:
    size_t read(float* out, size_t frames) final;

protected:
    // Appends the next chunk's frames to pending_ (after dropping what has been
    // handed out); false when the source has nothing more.
    virtual bool fill() = 0;
    // Drops the frames already handed out from the front of pending_.
    void dropConsumed();

    std::vector<float> pending_;  // converted stereo 48 kHz frames not yet handed out
    size_t pendingPos_ = 0;       // in samples
};
