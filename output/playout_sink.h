#pragma once

#include <cstdint>

// What the playout needs of a device: its fill, its rate and a non-blocking write.
// The cable's backends are such devices (AudioSink, audio_sink.h); the tests put a
// simulated one behind it.
class PlayoutSink {
public:
    virtual ~PlayoutSink() = default;
    // Frames queued and not yet played, at rate(); cheap and never blocking. -1 when
    // not connected or not known yet.
    virtual int64_t queuedFrames() = 0;
    // Copies what fits of `count` 48 kHz stereo frames (at most 960 a call) into the
    // device and drops the rest; never blocks. Returns the device frames written.
    virtual uint32_t write(const float* frames, uint32_t count) = 0;
    // The device's frame rate, for turning queued frames into time.
    virtual uint32_t rate() const = 0;
    // The fill the playout holds from now on, for a device that sizes its
    // scheduling to it; the default ignores it.
    virtual void setLatencyTarget(uint32_t /*ms*/) {}
};
