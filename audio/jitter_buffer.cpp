#include "audio/jitter_buffer.h"

#include <algorithm>
#include <utility>

void JitterBuffer::reset() {
    packets_.clear();
    behind_.clear();
    next_ = 0;
    based_ = false;
    primed_ = false;
}

void JitterBuffer::push(SeqNo seq, const uint8_t* data, size_t size) {
    std::vector<uint8_t> payload = packets_.spareBuffer();
    if (payload.capacity() == 0) payload = behind_.spareBuffer();
    // Room for any datagram's payload from the start, so that a buffer never grows
    // (and reallocates) when a larger packet than it has held comes along.
    payload.reserve(kPayloadCapacity > size ? kPayloadCapacity : size);
    payload.assign(data, data + size);
    push(seq, std::move(payload));
}

void JitterBuffer::push(SeqNo seq, std::vector<uint8_t> payload) {
    if (based_ && seqBefore(seq, next_)) {
        if (seqDiff(seq, next_) < -kMaxLossRun) {
            behind_.insert(seq, std::move(payload));
            if (static_cast<int>(behind_.size()) >= kRestartRun) followRestart();
        } else {
            behind_.clear();
            packets_.recycle(std::move(payload));  // late
        }
        return;
    }
    behind_.clear();
    if (packets_.size() >= kMaxPackets && !makeRoomFor(seq)) {
        packets_.recycle(std::move(payload));
        return;
    }
    packets_.insert(seq, std::move(payload));  // keeps the stored payload on a duplicate
}

bool JitterBuffer::makeRoomFor(SeqNo seq) {
    if (packets_.find(seq) != packets_.end()) return true;  // a duplicate takes no room
    auto farthest = packets_.begin();
    for (auto it = packets_.begin(); it != packets_.end(); ++it) {
        if (seqBefore(farthest->seq, it->seq)) farthest = it;
    }
    if (!seqBefore(seq, farthest->seq)) return false;
    std::vector<uint8_t> dropped;
    packets_.take(farthest, dropped);
    packets_.recycle(std::move(dropped));
    return true;
}

// The sender's numbering restarted below `next`: what is still buffered of the old
// numbering is stale, and playout continues from the earliest of the new packets
// without priming again.
void JitterBuffer::followRestart() {
    packets_.replaceWith(behind_);
    based_ = false;
}

// The earliest buffered number under serial comparison, which need not be the
// smallest unsigned key when the numbers straddle the wrap.
SeqNo JitterBuffer::earliestKey() const {
    SeqNo candidate = packets_.begin()->seq;
    for (const auto& entry : packets_) {
        if (seqBefore(entry.seq, candidate)) candidate = entry.seq;
    }
    return candidate;
}

PayloadStore::ConstIterator JitterBuffer::lowerBound(SeqNo seq) const {
    return std::lower_bound(packets_.begin(), packets_.end(), seq,
                            [](const PayloadStore::Entry& e, SeqNo s) { return e.seq < s; });
}

bool JitterBuffer::lossPending() const {
    if (!based_ || !primed_ || packets_.empty()) return false;
    // Every buffered number lies at or ahead of next_; the nearest is the first key
    // at or above it in unsigned order, wrapping round to the smallest.
    auto ahead = lowerBound(next_);
    if (ahead == packets_.end()) ahead = packets_.begin();
    return ahead->seq != next_ && seqDiff(ahead->seq, next_) <= kMaxLossRun;
}

bool JitterBuffer::skipNext() {
    if (!based_ || !primed_ || !packets_.empty()) return false;
    ++next_;
    return true;
}

const std::vector<uint8_t>* JitterBuffer::find(SeqNo seq) const {
    const auto it = lowerBound(seq);
    return it != packets_.end() && it->seq == seq ? &it->payload : nullptr;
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
        auto ahead = packets_.lowerBound(next_);
        if (ahead == packets_.end()) ahead = packets_.begin();
        if (seqDiff(ahead->seq, next_) > kMaxLossRun) {
            next_ = ahead->seq;
            it = ahead;
        }
    }
    if (it != packets_.end()) {
        packets_.take(it, payload);
        lost = false;
    } else {
        payload.clear();
        lost = true;
    }
    ++next_;
    return true;
}
