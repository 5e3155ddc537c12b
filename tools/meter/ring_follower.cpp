#include "tools/meter/ring_follower.h"

#include <algorithm>

bool RingFollower::attach() {
    if (attached()) return true;
    started_ = false;
    auto fresh = std::make_unique<WVRingReader>();
    if (!WVRing_OpenReader(*fresh)) return false;
    reader_ = std::move(fresh);
    return true;
}

void RingFollower::reattach() {
    auto fresh = std::make_unique<WVRingReader>();
    if (WVRing_OpenReader(*fresh)) reader_ = std::move(fresh);
}

RingFollower::Status RingFollower::read(std::vector<float>& out, uint32_t maxFrames, uint64_t& skipped) {
    skipped = 0;
    if (!attached()) return Status::Detached;
    const uint64_t w = WVRing_WriteIndex(*reader_);
    lastWriteIndex_ = w;
    if (!started_) {
        started_ = true;
        position_ = w;
    }
    if (w < position_) {
        position_ = w;
        return Status::Restarted;
    }
    const uint64_t available = w - position_;
    if (available == 0) return Status::Idle;
    if (available > kReadable) {
        skipped = available;
        position_ = w;
        return Status::Overrun;
    }
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(available, maxFrames));
    const size_t at = out.size();
    out.resize(at + size_t{count} * 2);
    if (!WVRing_Read(*reader_, position_, out.data() + at, count)) {
        // Lapped while copying: the copy is dropped, not a frame of it is used.
        out.resize(at);
        const uint64_t now = WVRing_WriteIndex(*reader_);
        lastWriteIndex_ = now;
        skipped = now - position_;
        position_ = now;
        return Status::Overrun;
    }
    position_ += count;
    return Status::Frames;
}
