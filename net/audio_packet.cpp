/*
 * Turns the 14 header bytes into fields and back one byte at a time, so the result depends on
 * neither the host's byte order nor the buffer's alignment.
 */
#include "net/audio_packet.h"

namespace {

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void writeU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void writeU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

bool parsePacket(const uint8_t* data, size_t size, ParsedPacket& out) {
    if (!data || size < kAudioPacketHeaderSize) return false;
    AudioPacketHeader h;
    h.magic = readU16(data);
    h.reserved1 = readU16(data + 2);
    h.seq = readU32(data + 4);
    h.reserved2 = readU32(data + 8);
    h.payloadLength = readU16(data + 12);
    if (h.magic != kAudioPacketMagic) return false;
    // The sender's length is checked before the payload is exposed: a length of 100 needs at least
    // 114 bytes, and zero passes with the header alone.
    if (size < kAudioPacketHeaderSize + h.payloadLength) return false;
    // Written only after every check, so a failed parse leaves out as it was.
    out.header = h;
    out.payload = data + kAudioPacketHeaderSize;
    out.payloadLength = h.payloadLength;
    return true;
}

void writePacketHeader(uint8_t* out, SeqNo seq, uint16_t payloadLength) {
    writeU16(out, kAudioPacketMagic);
    writeU16(out + 2, 0);
    writeU32(out + 4, seq);
    writeU32(out + 8, 0);
    writeU16(out + 12, payloadLength);
}
