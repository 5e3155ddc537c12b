#pragma once

#include <cstdint>
#include <vector>

#include "audio/jitter_buffer.h"
#include "audio/loss_deadline.h"
#include "audio/opus_dec.h"

// Decodes one sequence number as popped from the jitter buffer: its payload; or,
// for a loss whose following packet is already buffered and carries FEC data for
// it, the frame rebuilt from that data; otherwise the decoder's concealment, just
// as without FEC. Counts the recoveries and concealments. Returns the frames per
// channel written to `out`, or -1.
int decodePopped(OpusDec& decoder, const JitterBuffer& jb, const std::vector<uint8_t>& payload, bool lost, float* out,
                 int maxFrames, LossCounters& counters);
