#include "engine/audio_intake.h"

#include "audio/jitter_buffer.h"
#include "net/audio_packet.h"
#include "net/control_server.h"
#include "net/udp_receiver.h"

int AudioIntake::take(UdpReceiver& udp, const ControlServer& control, JitterBuffer& jitter, uint8_t* buf,
                      size_t cap) {
    int pushed = 0;
    for (int i = 0; i < kMaxDatagramsPerPass; ++i) {
        uint32_t from = 0;
        uint16_t fromPort = 0;
        const int n = udp.receiveNow(buf, cap, &from, &fromPort);
        if (n == sock::kWouldBlock) break;
        ParsedPacket packet;
        if (n <= 0 || !parsePacket(buf, static_cast<size_t>(n), packet)) continue;
        if (!control.acceptsAudioFrom(from) || !latch_.admit(from, fromPort, AudioSourceLatch::Clock::now())) continue;
        jitter.push(packet.header.seq, packet.payload, packet.payloadLength);
        ++pushed;
    }
    return pushed;
}
