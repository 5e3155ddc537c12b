#pragma once

#include <cstdint>
#include <vector>

#include "audio/jitter_buffer.h"
#include "audio/playout_margin.h"

// When a missing packet is given up. Immediate: as soon as a later packet is
// buffered behind it (the jitter buffer's own rule). Deadline: only once the audio
// still queued for the device no longer covers more waiting.
enum class LossDecision { Immediate, Deadline };

// What became of the sequence numbers that were missing when their turn came.
struct LossCounters {
    uint64_t waitedThenPlayed = 0;  // held for, arrived in time and played
    uint64_t lostAtDeadline = 0;    // held for until the deadline, then given up
    uint64_t lostWhileStopped = 0;  // given up at the deadline with nothing later in sight
    uint64_t recoveredByFec = 0;    // rebuilt from the next packet's FEC data
    uint64_t concealed = 0;         // synthesised by the decoder's concealment
};

// Pops the jitter buffer on the caller's clock, holding playout back while a gap
// at `next` can still be waited for. The deadline is the moment the device would
// otherwise run short: the audio queued for it (the sink's fill) must still cover
// the wait plus one device period and one loop pass. Without a known fill (no
// cable), a gap is held for the jitter target's worth of time from when it was
// first seen, or from when the missing packet was due if that was earlier (the
// sender stalled, and the packet after the gap is the first to arrive since).
//
// With a known fill, a packet is also given up when nothing is buffered at all
// (a sender that stopped) once it is overdue, or, to a device that has already run
// dry, once it is later than the jitter target allows: the device is kept fed with
// concealment at its deadline, up to the jitter buffer's bound on consecutive losses, instead of
// running dry and receiving the whole gap's concealment at once when the stream
// comes back.
class LossDeadline {
public:
    static constexpr int kFramesPerMs = 48;
    static constexpr int kPacketMs = 20;
    static constexpr int kMarginMs = kPlayoutMarginMs;

    void setDecision(LossDecision decision) { decision_ = decision; }
    LossDecision decision() const { return decision_; }

    // JitterBuffer::pop, unless the gap at `next` is still worth waiting for, in
    // which case false. nowMs is a monotonic clock; queuedFrames is the sink's fill
    // in frames, or -1 when unknown.
    [[nodiscard]] bool pop(JitterBuffer& jb, int64_t nowMs, int64_t queuedFrames, std::vector<uint8_t>& payload,
                           bool& lost) {
        return pop(jb, nowMs, queuedFrames, payload, lost,
                   [&jb](std::vector<uint8_t>& p, bool& l) { return jb.pop(p, l); });
    }
    // The same, with the jitter buffer's pop done by popFn(payload, lost), for a
    // caller that counts what its pops yield.
    template <class PopFn>
    [[nodiscard]] bool pop(JitterBuffer& jb, int64_t nowMs, int64_t queuedFrames, std::vector<uint8_t>& payload,
                           bool& lost, PopFn&& popFn) {
        bool due = false;
        const Gate gate = before(jb, nowMs, queuedFrames, due);
        if (gate == Gate::Hold) return false;
        if (gate == Gate::Skipped) {
            payload.clear();
            lost = true;
            return true;
        }
        const SeqNo seq = jb.next();
        if (!popFn(payload, lost)) return false;
        after(jb, nowMs, seq, lost, due);
        return true;
    }

    // Whether this pass's receive took a datagram: while the socket may hold more,
    // a stopped stream's packet is not given up (the loop may have been held up).
    void noteReceive(bool gotDatagram) { received_ = gotDatagram; }

    // The receive wait for the coming pass: maxWaitMs, shortened so that the loop
    // is back when a held gap falls due.
    int waitMs(const JitterBuffer& jb, int64_t nowMs, int64_t queuedFrames, int maxWaitMs) const;

    // A new stream (the jitter buffer was reset): its gaps are reckoned on its own
    // numbering and clock, and a run concealed at the old stream's end, which no
    // packet followed, is its end rather than losses. The counters stay.
    void restart() {
        counters_.concealed -= stoppedRun_ < counters_.concealed ? stoppedRun_ : counters_.concealed;
        stoppedRun_ = 0;
        gapOpen_ = false;
        held_ = false;
        playedAny_ = false;
        lossRun_ = 0;
    }

    // Counted by the deadline and by decodePopped() (FEC and concealment).
    LossCounters& counters() { return counters_; }
    // The counts to show: a run lost while the stream stopped that no packet has
    // followed (yet) is the stream's end rather than losses, and is left out.
    LossCounters report() const;

private:
    // Hold: the gap is still worth waiting for. Skipped: `next` was given up with
    // nothing buffered (jb.skipNext). Pop: the pop may go ahead; due tells whether
    // it reports a loss at its deadline.
    enum class Gate { Hold, Pop, Skipped };
    Gate before(JitterBuffer& jb, int64_t nowMs, int64_t queuedFrames, bool& due);
    // The bookkeeping after a pop of seq.
    void after(const JitterBuffer& jb, int64_t nowMs, SeqNo seq, bool lost, bool due);

    // A stopped stream with the fill known: `next` may be concealed at its deadline
    // although nothing later has arrived.
    bool dryRunDue(const JitterBuffer& jb, int64_t queuedFrames) const;
    // When `next` was due, reckoned from the last packet played.
    int64_t dueMs(const JitterBuffer& jb) const;
    // Milliseconds that the gap at `next` may still be held; 0 or less: due now.
    int64_t slackMs(const JitterBuffer& jb, int64_t nowMs, int64_t queuedFrames) const;
    // The same for a stopped stream: the fill at the margin, and `next` overdue.
    int64_t stoppedSlackMs(const JitterBuffer& jb, int64_t nowMs, int64_t queuedFrames) const;

    LossDecision decision_ = LossDecision::Deadline;
    bool gapOpen_ = false;  // gapSeq_ was missing with later packets behind it
    bool held_ = false;     // and playout was held back for it at least once
    SeqNo gapSeq_ = 0;
    int64_t gapSinceMs_ = 0;
    // The last number played from a packet, and when: the clock the missing
    // packets' due times are reckoned on.
    bool playedAny_ = false;
    SeqNo lastPlayedSeq_ = 0;
    int64_t lastPlayedMs_ = 0;
    int32_t lossRun_ = 0;  // losses since the last packet played
    bool received_ = false;
    uint64_t stoppedRun_ = 0;  // of which given up with nothing in sight, not yet counted
    LossCounters counters_;
};
