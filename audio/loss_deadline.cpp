#include "audio/loss_deadline.h"

#include <algorithm>

int64_t LossDeadline::dueMs(const JitterBuffer& jb) const {
    return lastPlayedMs_ + int64_t{seqDiff(jb.next(), lastPlayedSeq_)} * kPacketMs;
}

int64_t LossDeadline::slackMs(const JitterBuffer& jb, int64_t nowMs, int64_t queuedFrames) const {
    if (queuedFrames >= 0) return queuedFrames / kFramesPerMs - kMarginMs;
    int64_t since = gapSinceMs_;
    if (playedAny_) since = std::min(since, dueMs(jb));
    return since + int64_t{jb.target()} * kPacketMs - nowMs;
}

int64_t LossDeadline::stoppedSlackMs(const JitterBuffer& jb, int64_t nowMs, int64_t queuedFrames) const {
    // A device that runs low while the next packet is not even due yet is no reason
    // to give the packet up. One that has run dry (a fresh or reconnected cable,
    // mostly) plays silence whatever is done now: concealment would only take the
    // place of a packet on its way, so the packet gets the lateness the jitter
    // target allows for, not a deadline that any network jitter misses.
    const int64_t due = dueMs(jb);
    if (queuedFrames < int64_t{kPlayoutDryMs} * kFramesPerMs) return due + int64_t{jb.target()} * kPacketMs - nowMs;
    return std::max(queuedFrames / kFramesPerMs - kMarginMs, due - nowMs);
}

bool LossDeadline::dryRunDue(const JitterBuffer& jb, int64_t queuedFrames) const {
    return decision_ == LossDecision::Deadline && queuedFrames >= 0 && !received_ && playedAny_ && jb.primed() &&
           jb.size() == 0 && lossRun_ < JitterBuffer::kMaxLossRun;
}

LossDeadline::Gate LossDeadline::before(JitterBuffer& jb, int64_t nowMs, int64_t queuedFrames, bool& due) {
    if (dryRunDue(jb, queuedFrames)) {
        if (stoppedSlackMs(jb, nowMs, queuedFrames) > 0 || !jb.skipNext()) return Gate::Hold;
        gapOpen_ = false;
        ++lossRun_;
        ++stoppedRun_;
        return Gate::Skipped;
    }
    due = false;
    if (decision_ == LossDecision::Deadline && jb.lossPending()) {
        if (!gapOpen_ || gapSeq_ != jb.next()) {
            gapOpen_ = true;
            held_ = false;
            gapSeq_ = jb.next();
            gapSinceMs_ = nowMs;
        }
        if (slackMs(jb, nowMs, queuedFrames) > 0) {
            held_ = true;
            return Gate::Hold;
        }
        due = true;
    }
    return Gate::Pop;
}

void LossDeadline::after(const JitterBuffer& jb, int64_t nowMs, SeqNo seq, bool lost, bool due) {
    lossRun_ = lost ? lossRun_ + 1 : 0;
    if (!lost) {
        // The stream went on: the stop was a stop, not its end.
        counters_.lostWhileStopped += stoppedRun_;
        stoppedRun_ = 0;
        playedAny_ = true;
        lastPlayedSeq_ = jb.next() - 1;  // the pop may have jumped: not always seq
        lastPlayedMs_ = nowMs;
    }
    if (gapOpen_ && seq == gapSeq_) {
        if (lost) {
            if (due) ++counters_.lostAtDeadline;
            held_ = false;
            // The numbers after it in the same run were missing as long as it was:
            // they keep its first sight.
            ++gapSeq_;
        } else {
            if (held_) ++counters_.waitedThenPlayed;
            gapOpen_ = false;
        }
    } else {
        gapOpen_ = false;  // a jump or a restart moved playout elsewhere
    }
}

LossCounters LossDeadline::report() const {
    LossCounters shown = counters_;
    // Each of those was concealed, unless the decoder failed it.
    shown.concealed -= std::min(shown.concealed, stoppedRun_);
    return shown;
}

int LossDeadline::waitMs(const JitterBuffer& jb, int64_t nowMs, int64_t queuedFrames, int maxWaitMs) const {
    if (decision_ != LossDecision::Deadline) return maxWaitMs;
    int64_t slack = maxWaitMs;
    if (dryRunDue(jb, queuedFrames)) {
        slack = stoppedSlackMs(jb, nowMs, queuedFrames);
    } else if (gapOpen_ && jb.lossPending() && gapSeq_ == jb.next()) {
        slack = slackMs(jb, nowMs, queuedFrames);
    }
    return static_cast<int>(std::clamp<int64_t>(slack, 0, maxWaitMs));
}
