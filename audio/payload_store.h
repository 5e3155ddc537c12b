#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "audio/seq_no.h"

// The jitter buffer's storage: payloads keyed by sequence number, kept sorted by
// the plain unsigned key in one contiguous array, and a pool of payload buffers
// that have been handed back. The buffer holds a few packets at a time (the jitter
// target and one pass's arrivals), so a sorted array beats a tree, and once the
// array and the pooled buffers have grown to the stream's packet size a packet
// passes through without touching the heap.
class PayloadStore {
public:
    struct Entry {
        SeqNo seq;
        std::vector<uint8_t> payload;
    };
    using Iterator = std::vector<Entry>::iterator;
    using ConstIterator = std::vector<Entry>::const_iterator;

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    Iterator begin() { return entries_.begin(); }
    Iterator end() { return entries_.end(); }
    ConstIterator begin() const { return entries_.begin(); }
    ConstIterator end() const { return entries_.end(); }

    // The first entry whose key is not below seq in unsigned order.
    Iterator lowerBound(SeqNo seq) {
        return std::lower_bound(entries_.begin(), entries_.end(), seq,
                                [](const Entry& e, SeqNo s) { return e.seq < s; });
    }
    Iterator find(SeqNo seq) {
        auto it = lowerBound(seq);
        return it != entries_.end() && it->seq == seq ? it : entries_.end();
    }

    // Stores the payload unless seq is already held (the stored one stays and the
    // new buffer goes to the pool). Packets normally arrive in order, so the usual
    // insert is an append.
    bool insert(SeqNo seq, std::vector<uint8_t>&& payload) {
        auto it = entries_.empty() || entries_.back().seq < seq ? entries_.end() : lowerBound(seq);
        if (it != entries_.end() && it->seq == seq) {
            recycle(std::move(payload));
            return false;
        }
        entries_.insert(it, Entry{seq, std::move(payload)});
        return true;
    }

    // Moves the entry's payload into out and erases the entry; out's old buffer is
    // kept for a later packet rather than freed.
    void take(Iterator it, std::vector<uint8_t>& out) {
        out.swap(it->payload);
        recycle(std::move(it->payload));
        entries_.erase(it);
    }

    void clear() {
        for (Entry& e : entries_) recycle(std::move(e.payload));
        entries_.clear();
    }

    // Replaces the entries with other's, whose buffers this store takes over.
    void replaceWith(PayloadStore& other) {
        clear();
        entries_.swap(other.entries_);
    }

    // A buffer for the next payload: a pooled one when there is one.
    std::vector<uint8_t> spareBuffer() {
        if (spare_.empty()) return {};
        std::vector<uint8_t> buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }

    // Keeps a buffer that is no longer needed for a later payload.
    void recycle(std::vector<uint8_t>&& buffer) {
        if (buffer.capacity() == 0 || spare_.size() >= kMaxSpare) return;
        buffer.clear();
        spare_.push_back(std::move(buffer));
    }

private:
    // More spare buffers than this are freed: enough for a full buffer's worth
    // being reset at once, and a bound on what a burst can leave behind.
    static constexpr size_t kMaxSpare = 64;

    std::vector<Entry> entries_;
    std::vector<std::vector<uint8_t>> spare_;
};
