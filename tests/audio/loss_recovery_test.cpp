/*
 * Checks how lost packets are replaced: from the redundant copy (in-band FEC) that the following
 * packet may carry, or else by the decoder's own concealment. A synthetic voice goes through the
 * sender's encoder, some packets are marked lost, and the engine's path of jitter buffer, loss
 * deadline and decoder plays the rest. That output is held against a reference decode, bit for bit
 * where the stream has no FEC and by signal-to-noise ratio where it has. Index i means the same 20
 * ms in the packets, in `lost` and in the decoded audio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "audio/jitter_buffer.h"
#include "audio/loss_deadline.h"
#include "audio/loss_recovery.h"
#include "audio/opus_dec.h"
#include "audio/opus_fec.h"
#include "support/opus_stream.h"
#include "tools/send/opus_enc.h"

namespace {

// Something like a voice: three harmonics under a syllable-rate envelope, the
// right channel a little quieter.
std::vector<float> speechLike(int packets) {
    std::vector<float> pcm(static_cast<size_t>(packets) * 960 * 2);
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        // The envelope swings between 0 and 1 three times a second, so the stream has near-silent
        // packets as well as loud ones. The harmonics add up to at most 1.8, which keeps the peak
        // below 0.3 * 1.8 = 0.54.
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
        const double v = 0.3 * envelope *
                         (std::sin(2 * std::numbers::pi * 220 * t) +
                          0.5 * std::sin(2 * std::numbers::pi * 440 * t + 1) +
                          0.3 * std::sin(2 * std::numbers::pi * 1250 * t));
        pcm[2 * i] = static_cast<float>(v);
        pcm[2 * i + 1] = static_cast<float>(0.8 * v);
    }
    return pcm;
}

// Packets as the sender makes them: its own encoder at `bitrate` with --fec `fec`.
std::vector<std::vector<uint8_t>> senderStream(const std::vector<float>& pcm, int bitrate, int fec) {
    OpusEnc enc;
    EXPECT_TRUE(enc.init(bitrate, fec));
    std::vector<std::vector<uint8_t>> packets;
    // One encoder makes the whole stream, so its state runs on from packet to packet. A tail
    // shorter than a packet is left out.
    for (size_t at = 0; at + 960 * 2 <= pcm.size(); at += 960 * 2) {
        std::vector<uint8_t> packet;
        EXPECT_GT(enc.encode(pcm.data() + at, packet), 0);
        packets.push_back(packet);
    }
    return packets;
}

// What the engine plays of a stream with the `lost` packets missing: all others
// buffered, drained in order, each popped number decoded as the engine does.
std::vector<float> engineDecode(const std::vector<std::vector<uint8_t>>& packets, const std::vector<bool>& lost,
                                LossCounters& counters) {
    JitterBuffer jb;
    jb.setTarget(1);
    for (size_t i = 0; i < packets.size(); ++i) {
        // A loss is a hole in the sequence numbers: without packet 5, 504 is followed by 506.
        // Everything is pushed before the first pop, so the packet after a hole is already
        // buffered when its FEC is wanted.
        if (!lost[i]) jb.push(static_cast<SeqNo>(500 + i), packets[i]);
    }
    LossDeadline loss;
    loss.setDecision(LossDecision::Immediate);
    OpusDec dec;
    EXPECT_TRUE(dec.init(48000, 2));
    std::vector<float> out, block(960 * 2);
    std::vector<uint8_t> payload;
    bool isLost = false;
    while (loss.pop(jb, 0, -1, payload, isLost)) {
        const int n = decodePopped(dec, jb, payload, isLost, block.data(), 960, counters);
        // n counts frames per channel, hence 2 * n floats. A failed decode adds nothing, and the
        // callers' size checks then see a shorter output.
        if (n > 0) out.insert(out.end(), block.begin(), block.begin() + 2 * n);
    }
    return out;
}

const char* modeOf(const std::vector<uint8_t>& packet) {
    // The top five bits of an Opus packet's first byte are its configuration: 0x78 gives 15, the
    // last hybrid one. The packet must not be empty.
    const int config = packet[0] >> 3;
    return config < 12 ? "SILK" : config < 16 ? "hybrid" : "CELT";
}

TEST(OpusFec, DetectionAgreesWithWhatLibopusRecovers) {
    const auto pcm = speechLike(50);
    struct Case {
        int bitrate, fec;
        const char* mode;
        bool expectFec;
    } const cases[] = {
        {64000, 0, "CELT", false}, {12000, 0, "SILK", false},   {24000, 0, "CELT", false},
        {24000, 10, "SILK", true}, {64000, 10, "hybrid", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bitrate) + " bit/s, --fec " + std::to_string(c.fec));
        const auto packets = senderStream(pcm, c.bitrate, c.fec);
        EXPECT_STREQ(modeOf(packets.back()), c.mode);
        int flagged = 0;
        // The first packet is kept so that both decoders have a signal to continue, the last
        // because FEC needs a successor. Of 50 packets, 48 are lost in turn, each time with new
        // decoders.
        for (size_t lostAt = 1; lostAt + 1 < packets.size(); ++lostAt) {
            // Two decoders in the same state: one rebuilds the lost packet from the
            // next one's FEC, the other conceals it.
            OpusDec fec, plc;
            ASSERT_TRUE(fec.init(48000, 2));
            ASSERT_TRUE(plc.init(48000, 2));
            std::vector<float> a(960 * 2), b(960 * 2);
            for (size_t i = 0; i < lostAt; ++i) {
                const int32_t len = static_cast<int32_t>(packets[i].size());
                ASSERT_EQ(fec.decode(packets[i].data(), len, a.data(), 960), 960);
                ASSERT_EQ(plc.decode(packets[i].data(), len, b.data(), 960), 960);
            }
            const auto& following = packets[lostAt + 1];
            const int32_t len = static_cast<int32_t>(following.size());
            ASSERT_EQ(fec.decodeFec(following.data(), len, a.data(), 960), 960);
            ASSERT_EQ(plc.decode(nullptr, 0, b.data(), 960), 960);
            const bool carries = opusPacketCarriesFec(following.data(), len);
            flagged += carries;
            // Asked for FEC that a packet does not have, libopus conceals instead, and from equal
            // states the two outputs are then the same bytes. A difference therefore means the
            // packet did carry FEC, and the detector has to agree for each packet.
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) != 0, carries)
                << "packet " << lostAt + 1;
        }
        if (c.expectFec) {
            EXPECT_GT(flagged, 30);
        } else {
            EXPECT_EQ(flagged, 0);
        }
    }
    const uint8_t garbage[] = {0x03, 0x00};
    EXPECT_FALSE(opusPacketCarriesFec(garbage, sizeof garbage));
    EXPECT_FALSE(opusPacketCarriesFec(nullptr, 0));
}

TEST(LossRecovery, WithoutFecDataALossIsPlainConcealmentBitForBit) {
    const auto pcm = speechLike(60);
    std::vector<bool> lost(60, false);
    // 20 and 21 make a burst; 58 is the last position that still has a packet behind it.
    for (int i : {5, 20, 21, 33, 58}) lost[i] = true;
    // CELT-only packets, and SILK packets with LBRR off.
    for (const auto& packets : {encodeOpus(pcm), senderStream(pcm, 64000, 0), senderStream(pcm, 12000, 0)}) {
        SCOPED_TRACE(modeOf(packets.back()));
        LossCounters counters;
        const std::vector<float> played = engineDecode(packets, lost, counters);
        const std::vector<float> reference = referenceDecode(packets, lost);
        ASSERT_EQ(played.size(), reference.size());
        EXPECT_EQ(std::memcmp(played.data(), reference.data(), played.size() * sizeof(float)), 0);
        // Equal audio does not show how the losses were booked, so the counters must put all five
        // under concealment.
        EXPECT_EQ(counters.concealed, 5u);
        EXPECT_EQ(counters.recoveredByFec, 0u);
    }
}

// Signal to error, in dB, over the frames of the lost packets.
double snrOverLost(const std::vector<float>& original, const std::vector<float>& damaged,
                   const std::vector<bool>& lost) {
    double signal = 0, error = 0;
    for (size_t p = 0; p < lost.size(); ++p) {
        if (!lost[p]) continue;
        for (size_t i = p * 1920; i < (p + 1) * 1920; ++i) {
            signal += double{original[i]} * original[i];
            error += (double{original[i]} - damaged[i]) * (double{original[i]} - damaged[i]);
        }
    }
    // An error with a tenth of the signal's energy gives 10 dB. With no packet marked lost both
    // sums stay 0 and the result is NaN.
    return 10 * std::log10(signal / error);
}

TEST(LossRecovery, FecRebuildsLostSpeechCloserToTheOriginalThanConcealment) {
    // Ten seconds at a speech bitrate with --fec 10, and 10 % of the packets lost
    // at random (never the first, which primes the decoder).
    const int count = 500;
    const auto packets = senderStream(speechLike(count), 24000, 10);
    std::vector<bool> lost(count, false);
    uint32_t state = 12345;
    int losses = 0;
    for (int i = 1; i < count; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the fixed seed gives the same losses on every
        // run. The shift drops the lowest bits, which repeat after very few steps in such a
        // generator.
        state = state * 1664525u + 1013904223u;
        lost[i] = (state >> 8) % 100 < 10;
        losses += lost[i];
    }
    ASSERT_GT(losses, 35);
    int recoverable = 0;
    for (int i = 0; i + 1 < count; ++i) {
        const auto& next = packets[i + 1];
        // FEC describes only the packet directly before, so a loss counts when its successor
        // arrived and carries it. If 7 and 8 are both lost, 9 can restore 8 but not 7.
        recoverable += lost[i] && !lost[i + 1] && opusPacketCarriesFec(next.data(), static_cast<int32_t>(next.size()));
    }

    // The yardstick is the undamaged decode, not the source signal, so coding error and codec
    // delay stay out of the ratio.
    const std::vector<float> original = referenceDecode(packets, std::vector<bool>(count, false));
    const std::vector<float> concealed = referenceDecode(packets, lost);
    LossCounters counters;
    const std::vector<float> recovered = engineDecode(packets, lost, counters);
    ASSERT_EQ(recovered.size(), original.size());
    EXPECT_EQ(counters.recoveredByFec, static_cast<uint64_t>(recoverable));
    EXPECT_EQ(counters.recoveredByFec + counters.concealed, static_cast<uint64_t>(losses));
    // The rest follow another loss or precede a quiet packet without LBRR.
    EXPECT_GT(recoverable, losses / 2) << "most losses have an FEC-carrying successor";

    const double fecSnr = snrOverLost(original, recovered, lost);
    const double plcSnr = snrOverLost(original, concealed, lost);
    std::printf(
        "[ figures  ] %d of %d packets lost, %d recovered by FEC; SNR of the lost frames against the "
        "undamaged decode: FEC %.1f dB, concealment %.1f dB\n",
        losses, count, static_cast<int>(counters.recoveredByFec), fecSnr, plcSnr);
    // 3 dB means about half the error energy that concealment leaves.
    EXPECT_GT(fecSnr, plcSnr + 3.0);
}

}  // namespace
