#include "audio/jitter_buffer.h"

#include <utility>

void JitterBuffer::reset() {
    packets_.clear();
    behind_.clear();
    next_ = 0;
    based_ = false;
    primed_ = false;
}

void JitterBuffer::push(SeqNo seq, std::vector<uint8_t> payload) {
    if (based_ && seqBefore(seq, next_)) {
        if (seqDiff(seq, next_) < -kMaxLossRun) {
            behind_.emplace(seq, std::move(payload));
            if (static_cast<int>(behind_.size()) >= kRestartRun) followRestart();
        } else {
            behind_.clear();
        }
        return;
    }
    behind_.clear();
    packets_.emplace(seq, std::move(payload));  // keeps the stored payload on a duplicate
}

// The sender's numbering restarted below `next`: what is still buffered of the old
// numbering is stale, and playout continues from the earliest of the new packets
// without priming again.
void JitterBuffer::followRestart() {
    packets_ = std::move(behind_);
    behind_.clear();
    based_ = false;
}

// The earliest buffered number under serial comparison, which need not be the
// smallest unsigned key when the numbers straddle the wrap.
SeqNo JitterBuffer::earliestKey() const {
    SeqNo candidate = packets_.begin()->first;
    for (const auto& entry : packets_) {
        if (seqBefore(entry.first, candidate)) candidate = entry.first;
    }
    return candidate;
}

std::map<SeqNo, std::vector<uint8_t>>::const_iterator JitterBuffer::nearestAhead() const {
    if (packets_.empty()) return packets_.end();
    // Every buffered number lies at or ahead of next_; the nearest is the first key
    // at or above it in unsigned order, wrapping round to the smallest.
    auto ahead = packets_.lower_bound(next_);
    return ahead == packets_.end() ? packets_.begin() : ahead;
}

bool JitterBuffer::lossPending() const {
    if (!based_ || !primed_ || packets_.empty()) return false;
    const auto ahead = nearestAhead();
    return ahead->first != next_ && seqDiff(ahead->first, next_) <= kMaxLossRun;
}

bool JitterBuffer::skipNext() {
    if (!based_ || !primed_ || !packets_.empty()) return false;
    ++next_;
    return true;
}

const std::vector<uint8_t>* JitterBuffer::find(SeqNo seq) const {
    const auto it = packets_.find(seq);
    return it == packets_.end() ? nullptr : &it->second;
}

bool JitterBuffer::pop(std::vector<uint8_t>& payload, bool& lost) {
    if (packets_.empty()) return false;
    if (!based_) {
        next_ = earliestKey();
        based_ = true;
    }
    if (!primed_ && static_cast<int32_t>(packets_.size()) < target_) return false;
    primed_ = true;

    auto it = packets_.find(next_);
    if (it == packets_.end()) {
        // Every buffered number lies ahead of next_; the nearest is the first key at
        // or above it in unsigned order, wrapping round to the smallest.
        auto ahead = packets_.lower_bound(next_);
        if (ahead == packets_.end()) ahead = packets_.begin();
        if (seqDiff(ahead->first, next_) > kMaxLossRun) {
            next_ = ahead->first;
            it = ahead;
        }
    }
    if (it != packets_.end()) {
        payload = std::move(it->second);
        packets_.erase(it);
        lost = false;
    } else {
        payload.clear();
        lost = true;
    }
    ++next_;
    return true;
}
