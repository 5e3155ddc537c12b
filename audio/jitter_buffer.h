#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/payload_store.h"
#include "audio/seq_no.h"

// Orders packet payloads by sequence number, holds playout back until `target`
// packets have gathered after a reset, then yields one sequence number per pop:
// its payload, or a loss for the decoder to conceal. It keeps no clock; the
// caller drains it completely in every pass.
class JitterBuffer {
public:
    // A gap ahead of `next` longer than this is not concealed packet by packet:
    // playout jumps to the new numbering (one second of 20 ms packets).
    static constexpr int32_t kMaxLossRun = 50;
    // Pushes further than kMaxLossRun behind `next`, this many in a row, are taken
    // as a sender whose numbering restarted lower, and playout follows them.
    static constexpr int kRestartRun = 10;
    // What the copying push reserves for a payload: a whole datagram buffer's worth.
    static constexpr size_t kPayloadCapacity = 2048;
    // The most packets held at once, 20 s of audio. A real stream holds its target
    // and its jitter, tens of packets; a flood that arrives while a gap is held for
    // would otherwise grow the buffer by every datagram (2 KB each) until the gap is
    // given up. Past it the packets farthest ahead go: playout reaches them last.
    static constexpr size_t kMaxPackets = 1024;

    void setTarget(int32_t packets) { target_ = packets; }
    int32_t target() const { return target_; }

    void reset();

    // Takes ownership of the payload; stores it or discards it (late or duplicate).
    void push(SeqNo seq, std::vector<uint8_t> payload);
    // The same with a copy of size bytes, into a buffer the buffer has had back
    // from an earlier pop: the receive path's way to take a packet without
    // allocating one.
    void push(SeqNo seq, const uint8_t* data, size_t size);

    // True when one sequence number was played: its payload with lost == false,
    // or lost == true with an empty payload. False when nothing is due now.
    // The payload's previous buffer is kept for reuse by a later push.
    [[nodiscard]] bool pop(std::vector<uint8_t>& payload, bool& lost);

    // True when the next pop would report a loss: `next` is missing while later
    // packets wait behind it (within the jump bound, beyond which the pop resyncs
    // instead). The caller may hold the pop back to give `next` more time.
    bool lossPending() const;
    // Plays `next` as a loss while nothing is buffered: the caller has given up
    // waiting for it. False (nothing changes) unless playout has begun and the
    // buffer is empty.
    bool skipNext();
    // The buffered payload of seq, or null; it stays in the buffer.
    const std::vector<uint8_t>* find(SeqNo seq) const;

    size_t size() const { return packets_.size(); }
    SeqNo next() const { return next_; }
    bool primed() const { return primed_; }

private:
    SeqNo earliestKey() const;
    // The first buffered entry whose number is not below seq in unsigned order.
    PayloadStore::ConstIterator lowerBound(SeqNo seq) const;
    void followRestart();
    // Makes room for seq in a full buffer; false when seq itself is the one to go.
    bool makeRoomFor(SeqNo seq);

    int32_t target_ = 4;
    SeqNo next_ = 0;
    bool based_ = false;
    bool primed_ = false;
    PayloadStore packets_;
    // Consecutive far-behind pushes, kept so that a restart loses none of them.
    PayloadStore behind_;
};
