#pragma once

#include <cstdint>

// Packet sequence numbers wrap modulo 2^32; a comes before b when the signed
// 32-bit difference a - b is negative.
using SeqNo = uint32_t;

inline int32_t seqDiff(SeqNo a, SeqNo b) { return static_cast<int32_t>(static_cast<uint32_t>(a - b)); }

inline bool seqBefore(SeqNo a, SeqNo b) { return seqDiff(a, b) < 0; }
