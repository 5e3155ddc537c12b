/*
 * Builds Opus test input and the output to compare with. A tone from makeTone() goes through
 * encodeOpus() to become packets, which makeDatagram() wraps for sending and referenceDecode()
 * turns back into interleaved stereo pcm. Encoder and decoder carry state from packet to packet,
 * so each stream uses a single instance and keeps its order.
 */
#include "support/opus_stream.h"

#include <opus.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "audio/opus_dec.h"
#include "net/audio_packet.h"

std::vector<float> makeTone(int frames, float amplitude, int startFrame) {
    std::vector<float> pcm(static_cast<size_t>(frames) * 2);
    const double twoPi = 2.0 * std::numbers::pi;
    for (int i = 0; i < frames; ++i) {
        // Time counts from startFrame, so a tone made in pieces keeps its phase: frame 0 of a
        // piece with startFrame 960 equals frame 960 of one that starts at 0.
        const double t = (startFrame + i) / 48000.0;
        pcm[2 * i] = static_cast<float>(amplitude * std::sin(twoPi * 440.0 * t));
        pcm[2 * i + 1] = static_cast<float>(amplitude * std::sin(twoPi * 660.0 * t));
    }
    return pcm;
}

std::vector<std::vector<uint8_t>> encodeOpus(const std::vector<float>& pcm, int frameSize, int bitrate,
                                             int fecPercent) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) throw std::runtime_error("opus_encoder_create failed");
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(fecPercent > 0 ? 1 : 0));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(fecPercent));
    std::vector<std::vector<uint8_t>> packets;
    const size_t step = static_cast<size_t>(frameSize) * 2;
    // Only whole frames are encoded and a shorter tail is dropped: 2000 stereo frames are 4000
    // floats, and with a step of 1920 they give two packets and leave 80 frames out.
    for (size_t at = 0; at + step <= pcm.size(); at += step) {
        std::vector<uint8_t> packet(1500);
        const int n = opus_encode_float(enc, pcm.data() + at, frameSize, packet.data(),
                                        static_cast<opus_int32>(packet.size()));
        if (n < 0) throw std::runtime_error("opus_encode_float failed");
        // The buffer is sized for the largest packet allowed here; n is the length really used.
        packet.resize(static_cast<size_t>(n));
        packets.push_back(std::move(packet));
    }
    opus_encoder_destroy(enc);
    return packets;
}

std::vector<uint8_t> makeDatagram(SeqNo seq, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> datagram(kAudioPacketHeaderSize + payload.size());
    // The header carries the payload length as 16 bits, so a payload must stay below 65536 bytes.
    writePacketHeader(datagram.data(), seq, static_cast<uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), datagram.begin() + kAudioPacketHeaderSize);
    return datagram;
}

std::vector<float> referenceDecode(const std::vector<std::vector<uint8_t>>& packets, const std::vector<bool>& lost) {
    OpusDec dec;
    if (!dec.init(48000, 2)) throw std::runtime_error("OpusDec::init failed");
    std::vector<float> out;
    std::vector<float> block(960 * 2);
    for (size_t i = 0; i < packets.size(); ++i) {
        // lost needs an entry for each packet. An empty packet is concealed like a lost one, by
        // passing the decoder a null pointer and length 0.
        const bool conceal = lost[i] || packets[i].empty();
        const int n = dec.decode(conceal ? nullptr : packets[i].data(),
                                 conceal ? 0 : static_cast<int32_t>(packets[i].size()), block.data(), 960);
        // n counts frames per channel, so 2 * n floats are valid; a packet that yields none adds
        // nothing, and the output is shorter by that much.
        if (n > 0) out.insert(out.end(), block.begin(), block.begin() + 2 * n);
    }
    return out;
}
