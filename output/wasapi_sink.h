#pragma once

#include <cstdint>
#include <functional>

#include "output/audio_sink.h"
#include "output/format_converter.h"
#include "output/sink_recovery.h"

struct IAudioClient;
struct IAudioRenderClient;

// The Windows backend (audio_sink.h): plays the engine's stream into the virtual
// cable, as a shared-mode WASAPI render stream on the first active render endpoint
// whose friendly name contains "CABLE Input" (case-sensitive), 48 kHz stereo float
// with a 400 ms buffer. Where
// the device will not take that format, the system's converter is asked for, and
// failing that the stream runs on the device's mix format with the conversion done
// here. Called from one thread only, which connect joins to the multithreaded COM
// apartment. A cable that goes away mid-stream is warned about once and reopened
// by name, at most once a second.
class WasapiSink final : public AudioSink {
public:
    static constexpr const char* kName = "WASAPI";
    static constexpr const char* kMissingWarning =
        "[engine] WARN: VB-Cable not found ??install from https://vb-audio.com/Cable/; level meter only\n";

    static constexpr uint32_t kRate = 48000;

    // What finding the cable gave: an activated, not yet initialised client (one
    // reference, handed to the sink), or none, with notFound set when no endpoint
    // matched (rather than another failure).
    struct Device {
        IAudioClient* client = nullptr;
        bool notFound = false;
    };
    using DeviceFinder = std::function<Device()>;

    // The default finder enumerates the system's render endpoints; tests hand in
    // their own audio clients.
    explicit WasapiSink(DeviceFinder finder = {});
    ~WasapiSink() override { close(); }
    WasapiSink(const WasapiSink&) = delete;
    WasapiSink& operator=(const WasapiSink&) = delete;

    // The contract's calls (audio_sink.h). connect does not wait beyond the system
    // calls themselves; of its failures only a missing cable is reported, the
    // others are silent. A write also returns 0 after a failed call.
    [[nodiscard]] bool connect() override;
    uint32_t write(const float* frames, uint32_t count) override;
    void close() override;
    // GetCurrentPadding; -1 also when the call fails.
    int64_t queuedFrames() override;
    // Shared mode has no latency to ask for: the device plays what is queued, so
    // the playout's fill is the latency.
    void setLatencyTarget(uint32_t /*ms*/) override {}

    bool connected() const { return started_; }
    uint32_t bufferFrames() const { return bufferFrames_; }
    // The rate the device is fed at: 48000 unless the sink converts.
    uint32_t rate() const override { return rate_; }
    bool converting() const { return converting_; }

private:
    // Finds the device and starts the stream; `quiet` while reconnecting.
    bool open(bool quiet);
    // Initialises the client (taking its reference) and starts the stream.
    bool startStream(IAudioClient* client, bool quiet);
    void releaseStream();
    void lose();

    DeviceFinder finder_;
    IAudioClient* audioClient_ = nullptr;
    IAudioRenderClient* renderClient_ = nullptr;
    bool started_ = false;
    uint32_t bufferFrames_ = 0;
    uint32_t rate_ = kRate;
    bool converting_ = false;
    FormatConverter converter_;
    SinkRecovery recovery_;
};
