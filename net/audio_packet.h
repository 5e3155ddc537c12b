#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/seq_no.h"

// Audio datagram: a 14-byte little-endian header, then one Opus packet. Bytes after
// the payload are allowed and ignored.
struct AudioPacketHeader {
    uint16_t magic = 0;
    uint16_t reserved1 = 0;
    SeqNo seq = 0;
    uint32_t reserved2 = 0;
    uint16_t payloadLength = 0;
};

constexpr uint16_t kAudioPacketMagic = 0x5756;  // the bytes 0x56 0x57
constexpr size_t kAudioPacketHeaderSize = 14;

struct ParsedPacket {
    AudioPacketHeader header;
    const uint8_t* payload = nullptr;  // points into the parsed bytes
    size_t payloadLength = 0;
};

// Accepts a datagram with the right magic whose bytes hold the whole payload.
// Pure: reads only the given bytes.
[[nodiscard]] bool parsePacket(const uint8_t* data, size_t size, ParsedPacket& out);

// Writes the header for seq and payloadLength into out[0..13] (the senders' side).
void writePacketHeader(uint8_t* out, SeqNo seq, uint16_t payloadLength);
