#pragma once

#include <cstdint>
#include <vector>

#include "audio/seq_no.h"

// A test signal: a 440 Hz tone on the left, 660 Hz on the right, at `amplitude`.
std::vector<float> makeTone(int frames, float amplitude = 0.5f, int startFrame = 0);

// Real Opus packets from libopus: 20 ms, 48 kHz stereo, one per 960 frames of pcm;
// fecPercent > 0 turns on in-band FEC for that expected loss, as the sender does.
std::vector<std::vector<uint8_t>> encodeOpus(const std::vector<float>& pcm, int frameSize = 960, int bitrate = 64000,
                                             int fecPercent = 0);

// A datagram in the engine's format: header for seq, then the payload.
std::vector<uint8_t> makeDatagram(SeqNo seq, const std::vector<uint8_t>& payload);

// What the engine should make of a stream: decodes packets[i] for every i, in
// order, and conceals where lost[i] is set, with a fresh 48 kHz stereo decoder.
std::vector<float> referenceDecode(const std::vector<std::vector<uint8_t>>& packets, const std::vector<bool>& lost);
