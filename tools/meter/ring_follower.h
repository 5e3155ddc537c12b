#pragma once

// Follows the engine's ring from another process, read-only: hands out every
// frame once, in order, until the writer laps the reader; then it says how far
// it fell behind and carries on from the newest audio. Never hands out a frame
// the writer was overwriting while it was copied.

#include <cstdint>
#include <memory>
#include <vector>

#include "output/wv_ring.h"

class RingFollower {
public:
    enum class Status {
        Frames,     // new frames were appended
        Idle,       // nothing new since the last read
        Overrun,    // the writer lapped the reader; `skipped` frames are lost
        Restarted,  // writeIndex went backwards (a new ring): following from its start
        Detached,   // no ring to read
    };

    RingFollower() = default;
    RingFollower(const RingFollower&) = delete;
    RingFollower& operator=(const RingFollower&) = delete;

    // Maps the ring if it exists; true when attached. The first read starts at the
    // writeIndex found then, so that only audio written from now on is handed out.
    [[nodiscard]] bool attach();
    // Maps the ring again by name, for a ring replaced while this one was mapped
    // (POSIX, where a removed region lives on for those who map it). Keeps the old
    // mapping when there is no ring by that name now.
    void reattach();
    bool attached() const { return reader_ && reader_->view != nullptr; }

    // Appends up to maxFrames new interleaved stereo frames to `out`. Never blocks.
    Status read(std::vector<float>& out, uint32_t maxFrames, uint64_t& skipped);

    // The next frame number to be read, and the writeIndex seen by the last read.
    uint64_t position() const { return position_; }
    uint64_t lastWriteIndex() const { return lastWriteIndex_; }

    // The most frames that can be behind the writer and still be read untorn.
    static constexpr uint32_t kReadable = kWVRingFrames - kWVRingReadMargin;

private:
    std::unique_ptr<WVRingReader> reader_;
    bool started_ = false;
    uint64_t position_ = 0;
    uint64_t lastWriteIndex_ = 0;
};
