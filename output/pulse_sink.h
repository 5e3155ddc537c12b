#pragma once

#include <cstdint>
#include <string>

#include "output/audio_sink.h"
#include "output/sink_recovery.h"

struct pa_context;
struct pa_mainloop;
struct pa_operation;
struct pa_sink_info;
struct pa_stream;

// The Linux backend (audio_sink.h): plays the engine's stream into the virtual
// cable through libpulse (PulseAudio, or PipeWire's pulse server): the first sink,
// in the server's order, whose description contains "CABLE Input" (case-sensitive),
// as a 48 kHz stereo float32 playback stream with a 400 ms buffer. The stream asks
// the server for the latency the playout holds (its target), so that the cable's
// clock is paced by what is queued whatever latency a recorder on the monitor asks
// for. libpulse runs on the caller's thread from a mainloop of its own that is only
// ever polled without waiting, except for the bounded wait of connect. A cable that
// goes away mid-stream is warned about once and reconnected by name, at most once a
// second.
class PulseSink final : public AudioSink {
public:
    static constexpr const char* kName = "PulseAudio";
    static constexpr const char* kMissingWarning =
        "[engine] WARN: CABLE Input sink not found ??level meter only; create the cable with: "
        "pactl load-module module-null-sink sink_name=cable_input rate=48000 format=float32le channels=2 "
        "\"sink_properties='device.description=\\\"CABLE Input\\\"'\"\n";

    static constexpr uint32_t kRate = 48000;
    static constexpr uint32_t kBufferMs = 400;
    // The latency asked for until told otherwise: the playout's target at start.
    static constexpr uint32_t kDefaultLatencyMs = 110;

    PulseSink() : AudioSink(kName, kMissingWarning) {}
    ~PulseSink() override { close(); }
    PulseSink(const PulseSink&) = delete;
    PulseSink& operator=(const PulseSink&) = delete;

    // The contract's calls (audio_sink.h). connect waits for the server at most
    // about a second and says why it failed: no server, or no cable on it. close
    // also ends the server connection.
    [[nodiscard]] bool connect() override;
    uint32_t write(const float* frames, uint32_t count) override;
    void close() override;
    // The stream's buffer and what the server has taken of it but not played yet,
    // from libpulse's timing information; all that was written before the first.
    int64_t queuedFrames() override;
    // The total latency to ask the server for, in ms; applied now when streaming
    // (unless the stream already asks for it), and to every stream opened later.
    void setLatencyTarget(uint32_t ms) override;
    uint32_t rate() const override { return kRate; }

    bool connected() const { return phase_ == Phase::Streaming; }
    // The stream's buffer in frames; 0 when not connected.
    uint32_t bufferFrames() const { return bufferFrames_; }
    // The server's name of the sink in use (or last chosen).
    const std::string& sinkName() const { return sinkName_; }

private:
    enum class Phase { Off, Connecting, Streaming, Lost };
    enum class Attempt { Pending, Ready, NoServer, NoSink, Failed };

    static void onContextState(pa_context* context, void* self);
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
    static void onStreamState(pa_stream* stream, void* self);

    // Starts connecting to the server; the rest happens in the callbacks.
    void startAttempt();
    void openStream();
    // Dispatches what is ready without waiting.
    void pump();
    // Dispatches until the attempt is decided or `timeout` has passed.
    void pumpUntilDecided(std::chrono::milliseconds timeout);
    // Releases the stream and the context (never from inside their callbacks).
    void releaseConnection();
    // While the cable is gone: retries when due, and reports when it is back.
    void recover();
    void requestTiming();

    pa_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_operation* timingRequest_ = nullptr;
    Phase phase_ = Phase::Off;
    Attempt attempt_ = Attempt::Pending;
    SinkRecovery::Clock::time_point attemptStarted_{};
    std::string sinkName_;
    uint32_t bufferFrames_ = 0;
    uint32_t latencyMs_ = kDefaultLatencyMs;
    int64_t writtenBytes_ = 0;  // since the stream was opened
    SinkRecovery recovery_;
};
