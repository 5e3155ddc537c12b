#pragma once

#include <cstddef>
#include <cstdint>

#include "net/audio_source_latch.h"

class ControlServer;
class JitterBuffer;
class UdpReceiver;

// The audio-in step of a pass: takes the datagrams already queued on the audio
// socket, a bounded number so that the control server keeps its turn, and pushes
// those that may play into the jitter buffer. Garbage is rejected by the header
// check before anything else is looked at.
class AudioIntake {
public:
    static constexpr int kMaxDatagramsPerPass = 16;

    // A pairing edge: the next valid datagram from an entitled address becomes the source.
    void pairingEdge() { latch_.release(); }
    // Receives up to kMaxDatagramsPerPass datagrams into buf; returns how many were pushed.
    int take(UdpReceiver& udp, const ControlServer& control, JitterBuffer& jitter, uint8_t* buf, size_t cap);

private:
    AudioSourceLatch latch_;
};
