#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/seq_no.h"
#include "output/playout.h"

class JitterBuffer;

// What happened to the stream, counted at the engine's calls into the jitter
// buffer (which keeps no counts of its own), for the control line
// {"t":"stats"}: packets received, played, concealed, discarded as late or
// duplicate, jumps ahead over a long gap and restarts of the sender's numbering.
class StreamStats {
public:
    explicit StreamStats(std::chrono::steady_clock::time_point started) : started_(started) {}

    // JitterBuffer::push, counted. True when the sender's numbering restarted
    // with this packet: a new stream.
    bool push(JitterBuffer& jitter, SeqNo seq, const uint8_t* data, size_t size);
    // JitterBuffer::pop, counted.
    bool pop(JitterBuffer& jitter, std::vector<uint8_t>& payload, bool& lost);
    // The jitter buffer was reset: its numbering starts anew.
    void reset() { based_ = false; }

    // The answer to a stats request: one JSON object, without a line end.
    std::string json(const Playout::Stats& playout, std::chrono::steady_clock::time_point now) const;

    uint64_t received = 0;
    uint64_t played = 0;
    uint64_t concealed = 0;
    uint64_t late = 0;
    uint64_t duplicate = 0;
    uint64_t jumps = 0;
    uint64_t restarts = 0;

private:
    std::chrono::steady_clock::time_point started_;
    bool based_ = false;  // the next pop continues a known numbering
};
