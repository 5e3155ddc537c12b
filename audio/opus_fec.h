#pragma once

#include <cstdint>

// True when an Opus packet carries forward error correction for the packet before
// it: a SILK or hybrid packet whose first frame has its LBRR flag set (for either
// channel of a stereo packet). CELT-only packets never do. False for anything that
// does not parse.
bool opusPacketCarriesFec(const uint8_t* data, int32_t len);
