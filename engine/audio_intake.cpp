/*
 * Admits one datagram to playback; the source latch is asked last, so malformed packets and
 * senders the control server refuses never touch its state.
 */
#include "engine/audio_intake.h"

#include "net/control_server.h"

bool AudioIntake::admit(const uint8_t* buf, size_t n, uint32_t from, uint16_t fromPort,
                        AudioSourceLatch::Clock::time_point now, const ControlServer& control, ParsedPacket& packet,
                        bool& replaced) {
    replaced = false;
    if (!parsePacket(buf, n, packet)) return false;
    return control.acceptsAudioFrom(from) && latch_.admit(from, fromPort, now, &replaced);
}
