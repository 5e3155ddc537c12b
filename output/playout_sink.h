#pragma once

#include <cstdint>

// What the playout needs of a device: its fill, its rate and a non-blocking write.
// The cable sinks provide these operations under the same names; SinkPort adapts
// one to this interface, and the tests put a simulated device behind it.
class PlayoutSink {
public:
    virtual ~PlayoutSink() = default;
    // Frames queued and not yet played, at rate(); cheap and never blocking. -1 when
    // not connected or not known yet.
    virtual int64_t queuedFrames() = 0;
    // As the sinks' write: copies what fits of `count` 48 kHz stereo frames (at most
    // 960 a call), never blocks, returns the device frames written.
    virtual uint32_t write(const float* frames, uint32_t count) = 0;
    // The device's frame rate, for turning queued frames into time.
    virtual uint32_t rate() const = 0;
    // The fill the playout holds from now on, for a device that sizes its
    // scheduling to it; the default ignores it.
    virtual void setLatencyTarget(uint32_t /*ms*/) {}
};

template <class Sink>
class SinkPort final : public PlayoutSink {
public:
    explicit SinkPort(Sink& sink) : sink_(sink) {}
    int64_t queuedFrames() override { return sink_.queuedFrames(); }
    uint32_t write(const float* frames, uint32_t count) override { return sink_.write(frames, count); }
    uint32_t rate() const override { return sink_.rate(); }
    void setLatencyTarget(uint32_t ms) override { sink_.setLatencyTarget(ms); }

private:
    Sink& sink_;
};
