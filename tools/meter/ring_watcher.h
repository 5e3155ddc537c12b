#pragma once

// The meter's hold on the engine's ring: waits for it to appear (saying why an
// object of its name is unusable), then follows it, reporting overruns and
// restarts, and notices when the engine stops writing, looking the ring up by
// name again meanwhile in case it was replaced.

#include <cstdint>
#include <vector>

#include "tools/meter/meter_display.h"
#include "tools/meter/ring_follower.h"

class RingWatcher {
public:
    // `recording`: overrun warnings say that the recording has a gap.
    RingWatcher(MeterDisplay& display, bool recording);

    // Waits until the ring can be read, Ctrl+C, or `giveUpAt` (0: never); true
    // when attached.
    [[nodiscard]] bool waitForRing(int64_t giveUpAt);
    // Fixes the starting point at the newest frame and says so, with `note` added.
    void start(const std::string& note);
    // The next chunk of new frames into `chunk` (replaced); false when there are
    // none for now. Overruns and restarts are reported on the way.
    [[nodiscard]] bool next(std::vector<float>& chunk);
    // Tracks whether the writer moves; a stall lasting `stallMs` is reported.
    void watchStall(int64_t now, int stallMs);

    bool stalled() const { return stalled_; }
    uint64_t writeIndex() const { return lastIndex_; }
    uint64_t overruns() const { return overruns_; }
    // Says how many overruns there were and what they cost, if any.
    void reportOverruns();

private:
    MeterDisplay& display_;
    bool recording_;
    RingFollower ring_;
    uint64_t lastIndex_ = 0;
    int64_t lastMove_ = 0;
    int64_t nextReattach_ = 0;
    bool stalled_ = false;
    uint64_t overruns_ = 0;
    uint64_t lostFrames_ = 0;
};
