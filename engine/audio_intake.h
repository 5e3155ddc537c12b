#pragma once

#include <cstddef>
#include <cstdint>

#include "net/audio_packet.h"
#include "net/audio_source_latch.h"
#include "net/socket_ops.h"
#include "net/udp_receiver.h"

class ControlServer;

// The audio-in step of a pass: takes the datagrams already queued on the audio
// socket, a bounded number so that the control server keeps its turn, and hands
// those that may play to `push` (sequence number, payload, its size). Garbage is
// rejected by the header check before anything else is looked at.
class AudioIntake {
public:
    static constexpr int kMaxDatagramsPerPass = 16;

    // A pairing edge: the next valid datagram from an entitled address becomes the source.
    void pairingEdge() { latch_.release(); }
    // Receives up to kMaxDatagramsPerPass datagrams into buf; returns how many
    // arrived (whatever they held), so the caller knows whether the socket was
    // quiet. newSource() runs before the push of the first datagram from a sender
    // that took the place of one gone silent, so that its stream starts clean.
    // `now` is when the pass's wait ended: the source latch counts its second of
    // silence by it, which needs no clock reading of its own.
    template <typename Push, typename NewSource>
    int take(UdpReceiver& udp, const ControlServer& control, uint8_t* buf, size_t cap,
             AudioSourceLatch::Clock::time_point now, Push&& push, NewSource&& newSource) {
        int received = 0;
        for (int i = 0; i < kMaxDatagramsPerPass; ++i) {
            uint32_t from = 0;
            uint16_t fromPort = 0;
            const int n = udp.receiveNow(buf, cap, &from, &fromPort);
            if (n == sock::kWouldBlock) break;
            if (n > 0) ++received;
            ParsedPacket packet;
            bool replaced = false;
            if (n <= 0 || !admit(buf, static_cast<size_t>(n), from, fromPort, now, control, packet, replaced)) continue;
            if (replaced) newSource();
            push(packet.header.seq, packet.payload, packet.payloadLength);
        }
        return received;
    }

private:
    // The header check first, then whether this source may play.
    bool admit(const uint8_t* buf, size_t n, uint32_t from, uint16_t fromPort, AudioSourceLatch::Clock::time_point now,
               const ControlServer& control, ParsedPacket& packet, bool& replaced);

    AudioSourceLatch latch_;
};
