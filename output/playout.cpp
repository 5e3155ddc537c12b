#include "output/playout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// How fast a new target is approached, in seconds of fill per second: what the
// ratio bound leaves beside the clock difference being carried, less a reserve
// for the jitter, so that the controller keeps up and lowering the target never
// sheds.
constexpr double kGlideReserve = 0.001;
constexpr double kMinGlidePerSecond = 0.002;
// A fill sample is steered on only while the stream flows: a sender that stopped
// lets the device drain, which says nothing about the clocks.
constexpr double kFlowingSeconds = 0.25;

}  // namespace

Playout::Playout(PlayoutSink& sink) : sink_(sink), silence_(size_t{kBlockFrames} * 2, 0.0f) {
    resamplerReady_ = resampler_.init(kBlockFrames);
    setJitterTarget(4);
    glidingMs_ = targetMs_;
}

void Playout::setJitterTarget(int32_t packets) {
    const double ms = std::max(0, packets) * 20.0 + kMarginMs;
    if (ms == targetMs_) return;
    targetMs_ = ms;
    sink_.setLatencyTarget(static_cast<uint32_t>(targetMs_));
}

void Playout::restart() {
    controller_.reset();
    resampler_.reset();
    pendingCount_ = 0;
    glidingMs_ = targetMs_;
    fresh_ = true;
}

void Playout::push(const float* frames, uint32_t count) {
    count = std::min(count, kBlockFrames);
    if (count == 0) return;
    if (pendingCount_ == kMaxPendingBlocks) {
        // More than the device could ever hold: the oldest would be shed anyway.
        std::rotate(pending_.begin(), pending_.begin() + 1,
                    pending_.begin() + static_cast<std::ptrdiff_t>(pendingCount_));
        --pendingCount_;
        stats_.framesShed += pending_[pendingCount_].frames;
    }
    if (pending_.size() <= pendingCount_) pending_.emplace_back();
    Block& b = pending_[pendingCount_++];
    b.samples.assign(frames, frames + size_t{count} * 2);
    b.frames = count;
}

void Playout::pass(Clock::time_point now) {
    if (!passed_) {
        epoch_ = now;
        lastPass_ = now;
        passed_ = true;
    }
    const double t = std::chrono::duration<double>(now - epoch_).count();
    const double dt = std::chrono::duration<double>(now - lastPass_).count();
    lastPass_ = now;
    const double glidePerSecond = std::max(
        kMinGlidePerSecond, DriftController::kMaxDeviation - std::fabs(controller_.drift()) - kGlideReserve);
    const double glide = glidePerSecond * 1000.0 * std::max(0.0, dt);
    glidingMs_ = glidingMs_ < targetMs_ ? std::min(targetMs_, glidingMs_ + glide)
                                        : std::max(targetMs_, glidingMs_ - glide);
    const double target = glidingMs_ / 1000.0;

    const int64_t queued = sink_.queuedFrames();
    if (queued < 0) {
        // No cable, or not known yet: the blocks go on as they are, so that a sink
        // that lost its cable keeps trying to get it back; steering starts afresh
        // on the fill the cable has then. The clock difference stays learnt: it is
        // most likely the same cable.
        for (size_t i = 0; i < pendingCount_; ++i) writeFrames(pending_[i].samples.data(), pending_[i].frames);
        pendingCount_ = 0;
        controller_.rebase();
        fresh_ = true;
        stats_.fillMs = -1;
        return;
    }
    const double rate = sink_.rate();
    const double fill = static_cast<double>(queued) / rate;
    if (pendingCount_ > 0) {
        const double ratio = controller_.ratio();
        double pendingSeconds = 0;
        for (size_t i = 0; i < pendingCount_; ++i) pendingSeconds += pending_[i].frames * ratio / kStreamRate;
        const bool dry = fill < kDryMs / 1000.0;
        if (dry && !fresh_) ++stats_.underruns;
        // Well over the target after a burst: the oldest whole blocks go, down to the
        // target, rather than holding the excess as latency for the rest of the
        // session.
        double total = fill + pendingSeconds;
        size_t first = 0;
        // Not at the start of a stream, though: what arrives first is its beginning,
        // held back by the jitter buffer, and the controller takes the excess down.
        if (!fresh_ && total > target + kShedAboveMs / 1000.0) {
            while (first < pendingCount_) {
                const double seconds = pending_[first].frames * ratio / kStreamRate;
                if (total - seconds < target) break;
                total -= seconds;
                stats_.framesShed += pending_[first].frames;
                ++first;
            }
            controller_.rebase();
        }
        if (dry && fresh_) {
            // A stream may start with more than the target (a jitter buffer that
            // restarted hands over what it held): that is the level to glide down
            // from, not an excess to skip.
            glidingMs_ = std::max(glidingMs_, total * 1000.0);
        }
        if (dry) {
            // The device plays silence now anyway; a little more of it before the
            // audio puts the fill back where it belongs.
            const double pad = target - total;
            if (pad > 0) {
                writeSilence(static_cast<uint32_t>(pad * kStreamRate));
                controller_.calibrate();
            } else {
                controller_.rebase();
            }
        }
        for (size_t i = first; i < pendingCount_; ++i) {
            const Block& b = pending_[i];
            if (resamplerReady_) {
                const uint32_t n = resampler_.process(b.samples.data(), b.frames, ratio);
                writeFrames(resampler_.output(), n);
            } else {
                writeFrames(b.samples.data(), b.frames);
            }
        }
        pendingCount_ = 0;
        fresh_ = false;
        lastAudio_ = t;
    }

    const int64_t after = sink_.queuedFrames();
    stats_.fillMs = after < 0 ? -1 : static_cast<double>(after) * 1000.0 / rate;
    if (after >= 0 && !fresh_ && t - lastAudio_ < kFlowingSeconds && after >= kDryMs * rate / 1000.0) {
        controller_.update(static_cast<double>(after) / rate, target, t);
    }
}

Playout::Stats Playout::stats() const {
    Stats s = stats_;
    s.targetMs = targetMs_;
    s.ratio = controller_.ratio();
    return s;
}

void Playout::writeFrames(const float* frames, uint32_t count) {
    while (count > 0) {
        const uint32_t n = std::min(count, kBlockFrames);
        sink_.write(frames, n);
        frames += size_t{n} * 2;
        count -= n;
    }
}

void Playout::writeSilence(uint32_t frames48k) {
    while (frames48k > 0) {
        const uint32_t n = std::min(frames48k, kBlockFrames);
        sink_.write(silence_.data(), n);
        frames48k -= n;
    }
}
