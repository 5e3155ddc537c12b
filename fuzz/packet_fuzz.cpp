// Datagrams are outside input: whatever the bytes, parsePacket must stay inside
// them and only accept a payload that the datagram really holds.
#include <cstdint>
#include <cstdlib>

#include "net/audio_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ParsedPacket p;
    if (parsePacket(data, size, p)) {
        if (p.payload != data + kAudioPacketHeaderSize) std::abort();
        if (kAudioPacketHeaderSize + p.payloadLength > size) std::abort();
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < p.payloadLength; ++i) sink = sink ^ p.payload[i];
    }
    return 0;
}
