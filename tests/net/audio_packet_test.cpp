/*
 * Builds packets byte by byte and checks which ones parsePacket accepts and what it reads from
 * them, then parses a header made by writePacketHeader, so that reader and writer are held to the
 * same layout.
 */
#include <gtest/gtest.h>

#include <vector>

#include "net/audio_packet.h"

namespace {

// len is only the declared length; no payload is added, so a row can make the two disagree. The
// reserved bytes all differ, which exposes a swapped byte order.
std::vector<uint8_t> header(uint8_t m0, uint8_t m1, uint32_t seq, uint16_t len) {
    return {m0,   m1,   0xAA, 0xBB, uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24),
            0xCC, 0xDD, 0xEE, 0xFF, uint8_t(len), uint8_t(len >> 8)};
}

struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
    uint32_t seq;
    size_t payloadLength;
};

std::vector<uint8_t> with(std::vector<uint8_t> h, size_t extra) {
    h.resize(h.size() + extra, 0x42);
    return h;
}

TEST(ParsePacket, AcceptsOrRejectsByMagicAndLength) {
    // Dropping the high length byte leaves one byte less than the 14-byte header.
    auto thirteen = header(0x56, 0x57, 1, 0);
    thirteen.pop_back();
    const Case cases[] = {
        {"13 bytes", thirteen, false, 0, 0},
        {"bare header, empty payload", header(0x56, 0x57, 7, 0), true, 7, 0},
        {"payload one byte short", with(header(0x56, 0x57, 7, 5), 4), false, 0, 0},
        {"exact payload", with(header(0x56, 0x57, 7, 5), 5), true, 7, 5},
        {"extra bytes after payload ignored", with(header(0x56, 0x57, 7, 5), 9), true, 7, 5},
        {"magic bytes swapped", with(header(0x57, 0x56, 7, 0), 0), false, 0, 0},
        {"seq little-endian", header(0x56, 0x57, 1, 0), true, 1, 0},
        {"seq at the top of the range", header(0x56, 0x57, 0xFFFFFFFFu, 0), true, 0xFFFFFFFFu, 0},
        {"length 0x0102 read little-endian", with(header(0x56, 0x57, 3, 0x0102), 0x0102), true, 3, 0x0102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedPacket p;
        ASSERT_EQ(parsePacket(c.bytes.data(), c.bytes.size(), p), c.accepted);
        if (!c.accepted) continue;
        EXPECT_EQ(p.header.magic, 0x5756);
        EXPECT_EQ(p.header.seq, c.seq);
        EXPECT_EQ(p.payloadLength, c.payloadLength);
        // The payload points into the caller's buffer and must not be used once that buffer is
        // gone. For a bare header it is one past the end.
        EXPECT_EQ(p.payload, c.bytes.data() + 14);
        EXPECT_EQ(p.header.reserved1, 0xBBAA);
        EXPECT_EQ(p.header.reserved2, 0xFFEEDDCCu);
    }
}

TEST(ParsePacket, ReadsWhatTheSendersHeaderWrites) {
    uint8_t bytes[14 + 3] = {};
    writePacketHeader(bytes, 0x01020304, 3);
    ParsedPacket p;
    ASSERT_TRUE(parsePacket(bytes, sizeof bytes, p));
    EXPECT_EQ(p.header.seq, 0x01020304u);
    EXPECT_EQ(p.payloadLength, 3u);
    EXPECT_EQ(bytes[0], 0x56);
    EXPECT_EQ(bytes[1], 0x57);
}

}  // namespace
