#include "tools/meter/ring_watcher.h"

#include "engine/console_ctrl.h"
#include "output/ring_problem.h"
#include "tools/common/mono_clock.h"

namespace {

constexpr int64_t kAttachRetry = 200 * kNanosPerMilli;
constexpr int64_t kReattachEvery = 1000 * kNanosPerMilli;

}  // namespace

RingWatcher::RingWatcher(MeterDisplay& display, bool recording) : display_(display), recording_(recording) {}

bool RingWatcher::waitForRing(int64_t giveUpAt) {
    if (ring_.attach()) return true;
    const auto timeUp = [giveUpAt](int64_t now) { return giveUpAt != 0 && now >= giveUpAt; };
    // An object that holds the ring's name but is not a ring (too small, another
    // user's) keeps the engine from starting too, so starting it would not help.
    std::string problem = describeRingProblem(RingUse::Read);
    if (problem.empty()) {
        display_.info("Waiting for the engine's ring (start wrenvox-engine)...");
    } else {
        display_.warn("the engine's ring is unusable: " + problem + "; waiting until it is replaced");
    }
    int64_t nextCheck = monoNow() + kReattachEvery;
    while (running.load() && !timeUp(monoNow()) && !ring_.attach()) {
        sleepUntil(monoNow() + kAttachRetry);
        if (monoNow() < nextCheck) continue;
        nextCheck = monoNow() + kReattachEvery;
        const std::string now = describeRingProblem(RingUse::Read);
        if (now != problem && !now.empty()) {
            display_.warn("the engine's ring is unusable: " + now + "; waiting until it is replaced");
        }
        if (now != problem && now.empty()) {
            display_.info("The unusable object is gone; waiting for the engine's ring (start wrenvox-engine)...");
        }
        problem = now;
    }
    return ring_.attached();
}

void RingWatcher::start(const std::string& note) {
    std::vector<float> chunk;
    uint64_t skipped = 0;
    (void)ring_.read(chunk, 0, skipped);  // fixes the starting point: audio from now on
    display_.info("Attached to the ring at frame " + std::to_string(ring_.position()) + note);
    lastIndex_ = ring_.lastWriteIndex();
    lastMove_ = monoNow();
    nextReattach_ = lastMove_ + kReattachEvery;
}

bool RingWatcher::next(std::vector<float>& chunk) {
    for (;;) {
        chunk.clear();
        uint64_t skipped = 0;
        switch (ring_.read(chunk, RingFollower::kReadable, skipped)) {
            case RingFollower::Status::Frames: return true;
            case RingFollower::Status::Overrun:
                ++overruns_;
                lostFrames_ += skipped;
                display_.warn("overrun: fell " + std::to_string(skipped) +
                              " frames behind the engine (the ring holds one second); skipped to the newest audio" +
                              (recording_ ? ", the recording has a gap here" : ""));
                continue;
            case RingFollower::Status::Restarted:
                display_.info("The ring started again at frame " + std::to_string(ring_.position()));
                continue;
            case RingFollower::Status::Idle:
            case RingFollower::Status::Detached: return false;
        }
        return false;
    }
}

void RingWatcher::watchStall(int64_t now, int stallMs) {
    if (ring_.lastWriteIndex() != lastIndex_) {
        lastIndex_ = ring_.lastWriteIndex();
        lastMove_ = now;
        if (stalled_) {
            stalled_ = false;
            if (display_.narrates()) display_.info("Audio is moving again at frame " + std::to_string(lastIndex_));
        }
    } else if (!stalled_ && now - lastMove_ >= int64_t{stallMs} * kNanosPerMilli) {
        stalled_ = true;
        if (display_.narrates()) display_.info("Stalled: writeIndex stays at " + std::to_string(lastIndex_));
    }
    if (stalled_ && now >= nextReattach_) {
        // A ring that was removed and made anew only shows up under its name again.
        ring_.reattach();
        nextReattach_ = now + kReattachEvery;
    }
}

void RingWatcher::reportOverruns() {
    if (overruns_) {
        display_.info(std::to_string(overruns_) + " overruns, " + std::to_string(lostFrames_) + " frames skipped");
    }
}
