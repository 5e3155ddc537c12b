#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "audio/playout_margin.h"
#include "output/drift_controller.h"
#include "output/playout_sink.h"
#include "output/variable_resampler.h"

// The cable's feed: holds the device buffer's fill at a target however the
// sender's clock and the device's differ. Blocks are gathered during an engine
// pass and written at its end, when the whole pass's audio is known:
// - a device that ran dry (or a stream that starts) is topped up with silence to
//   the target before the audio, so the latency is rebuilt by design, in the gap
//   that is there anyway, rather than left to chance;
// - a burst that would overfill it (a stalled link delivering a second at once) is
//   shed at once by skipping the oldest whole blocks, down to the target (except
//   at the start of a stream, whose beginning is never skipped);
// - in between, the drift controller stretches or squeezes the feed by a fraction
//   of a percent, so the fill stays where it is.
// The target is the jitter target's packets of 20 ms plus kMarginMs for one
// device period and one engine pass. A new target is approached gliding, at most
// as fast as the controller may move the fill, so a mode change is never a cut.
class Playout {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint32_t kStreamRate = 48000;
    static constexpr uint32_t kBlockFrames = 960;
    static constexpr uint32_t kMarginMs = kPlayoutMarginMs;
    // Above the target by more than this, the excess is shed. Network jitter that
    // the jitter target was chosen for stays well below it.
    static constexpr uint32_t kShedAboveMs = 80;
    // Below this fill the device counts as having run dry.
    static constexpr uint32_t kDryMs = kPlayoutDryMs;
    // Blocks one pass may gather: beyond what the 400 ms device buffer can ever
    // take, the oldest go.
    static constexpr size_t kMaxPendingBlocks = 64;

    struct Stats {
        double fillMs = -1;  // the last fill measured, -1 when unknown
        double targetMs = 0;
        double ratio = 1;
        uint64_t underruns = 0;
        uint64_t framesShed = 0;  // input frames skipped to shed an excess
    };

    explicit Playout(PlayoutSink& sink);
    Playout(const Playout&) = delete;
    Playout& operator=(const Playout&) = delete;

    // Sets the target from the jitter target in packets.
    void setJitterTarget(int32_t packets);
    // A new stream: the controller starts afresh and nothing of the old stream is
    // played. The next audio starts from a fill built to the target.
    void restart();
    // Takes one decoded block (48 kHz stereo, at most 960 frames) for this pass.
    void push(const float* frames, uint32_t count);
    // The end of an engine pass: writes what the pass gathered and steers.
    void pass(Clock::time_point now);

    Stats stats() const;
    // The last fill measured, in ms; -1 when unknown. The engine asks it every pass.
    double fillMs() const { return stats_.fillMs; }

private:
    struct Block {
        std::vector<float> samples;
        uint32_t frames = 0;
    };

    void writeFrames(const float* frames, uint32_t count);
    void writeSilence(uint32_t frames48k);

    PlayoutSink& sink_;
    DriftController controller_;
    VariableResampler resampler_;
    bool resamplerReady_ = false;
    std::vector<Block> pending_;
    size_t pendingCount_ = 0;
    std::vector<float> silence_;

    double targetMs_ = 0;   // where the fill is to be
    double glidingMs_ = 0;  // where it is steered to now, moving towards targetMs_
    bool fresh_ = true;     // nothing played since the start or restart
    double lastAudio_ = 0;  // when audio was last written, seconds since epoch_
    Clock::time_point epoch_{};
    Clock::time_point lastPass_{};
    bool passed_ = false;
    Stats stats_{};
};
