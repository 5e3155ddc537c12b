#include "output/pulse_sink.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = SinkRecovery::Clock;

constexpr const char* kCableText = "CABLE Input";
constexpr std::chrono::milliseconds kConnectTimeout{1000};
constexpr uint32_t kFrameBytes = 2 * sizeof(float);
// The engine hands over 20 ms blocks: playback starts (and restarts after an
// underrun) as soon as one is queued, and room is reported with that granularity.
constexpr uint32_t kBlockFrames = 960;

pa_sample_spec streamSpec() {
    pa_sample_spec sampleSpec{};
    sampleSpec.format = PA_SAMPLE_FLOAT32LE;
    sampleSpec.rate = PulseSink::kRate;
    sampleSpec.channels = 2;
    return sampleSpec;
}

}  // namespace

bool PulseSink::connect() {
    close();
    mainloop_ = pa_mainloop_new();
    if (!mainloop_) return false;
    phase_ = Phase::Connecting;
    startAttempt();
    pumpUntilDecided(kConnectTimeout);
    switch (attempt_) {
        case Attempt::Ready:
            phase_ = Phase::Streaming;
            std::printf("[engine] PulseAudio sink connected to CABLE Input (%u frames @ %u Hz)\n", bufferFrames_,
                        kRate);
            return true;
        case Attempt::NoSink:
            std::fputs("[engine] CABLE Input sink not found in PulseAudio ??render to CABLE Input unavailable\n",
                       stderr);
            break;
        case Attempt::NoServer:
        case Attempt::Pending:
            std::fputs("[engine] PulseAudio server not reachable ??render to CABLE Input unavailable\n", stderr);
            // The cable's pactl command needs a server as well, so say that first.
            if (const char* where = std::getenv("PULSE_SERVER")) {
                std::fprintf(stderr,
                             "[engine] WARN: no audio server answers at PULSE_SERVER=%s; start one there, or unset "
                             "PULSE_SERVER, and restart the engine\n",
                             where);
            } else {
                std::fputs("[engine] WARN: no audio server runs in this session; start one (pulseaudio --start, or "
                           "systemctl --user start pipewire-pulse) and restart the engine\n",
                           stderr);
            }
            break;
        case Attempt::Failed:
            break;
    }
    close();
    return false;
}

uint32_t PulseSink::write(const float* frames, uint32_t count) {
    if (phase_ == Phase::Off || phase_ == Phase::Connecting) return 0;
    pump();
    if (phase_ == Phase::Streaming && (pa_context_get_state(context_) != PA_CONTEXT_READY ||
                                       pa_stream_get_state(stream_) != PA_STREAM_READY)) {
        releaseConnection();
        phase_ = Phase::Lost;
        if (recovery_.lose(Clock::now())) {
            std::fputs("[engine] WARN: PulseAudio sink lost CABLE Input ??level meter only until it is back\n",
                       stderr);
            std::fflush(stderr);  // a mid-run line: seen now, also where stderr is buffered
        }
    }
    if (phase_ == Phase::Lost) {
        recover();
        if (phase_ != Phase::Streaming) return 0;
    }

    const size_t room = pa_stream_writable_size(stream_);
    if (room == static_cast<size_t>(-1)) return 0;  // the stream just failed; noticed on the next write
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, room / kFrameBytes));
    if (n == 0) return 0;
    // libpulse copies the frames (no free callback), so the caller's block is free again at once.
    if (pa_stream_write(stream_, frames, size_t{n} * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return 0;
    // libpulse only queues the block; the mainloop sends it. Without this the newest
    // block would wait for the next write, and the last one of a stream for ever.
    pump();
    return n;
}

void PulseSink::close() {
    releaseConnection();
    if (mainloop_) pa_mainloop_free(mainloop_);
    mainloop_ = nullptr;
    phase_ = Phase::Off;
    attempt_ = Attempt::Pending;
    recovery_.reset();
}

void PulseSink::startAttempt() {
    attempt_ = Attempt::Pending;
    attemptStarted_ = Clock::now();
    sinkName_.clear();
    context_ = pa_context_new(pa_mainloop_get_api(mainloop_), "wrenvox-engine");
    if (!context_) {
        attempt_ = Attempt::Failed;
        return;
    }
    pa_context_set_state_callback(context_, &PulseSink::onContextState, this);
    // No autospawn: a missing server means no cable, not a server started behind the user's back.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) attempt_ = Attempt::NoServer;
}

void PulseSink::onContextState(pa_context* context, void* self) {
    auto* sink = static_cast<PulseSink*>(self);
    if (sink->attempt_ != Attempt::Pending) return;
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            if (pa_operation* op = pa_context_get_sink_info_list(context, &PulseSink::onSinkInfo, self)) {
                pa_operation_unref(op);
            } else {
                sink->attempt_ = Attempt::Failed;
            }
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            sink->attempt_ = Attempt::NoServer;
            break;
        default:
            break;
    }
}

void PulseSink::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* sink = static_cast<PulseSink*>(self);
    if (sink->attempt_ != Attempt::Pending) return;
    if (eol < 0) {
        sink->attempt_ = Attempt::Failed;
        return;
    }
    if (eol == 0) {
        // The list comes in the server's order; the first match wins.
        if (sink->sinkName_.empty() && info && info->name && info->description &&
            std::strstr(info->description, kCableText)) {
            sink->sinkName_ = info->name;
        }
        return;
    }
    if (sink->sinkName_.empty()) {
        sink->attempt_ = Attempt::NoSink;
        return;
    }
    sink->openStream();
}

void PulseSink::openStream() {
    const pa_sample_spec sampleSpec = streamSpec();
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream_ = pa_stream_new(context_, "wrenvox stream", &sampleSpec, &map);
    if (!stream_) {
        attempt_ = Attempt::Failed;
        return;
    }
    pa_stream_set_state_callback(stream_, &PulseSink::onStreamState, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(uint64_t{kBufferMs} * 1000, &sampleSpec));
    attr.prebuf = kBlockFrames * kFrameBytes;
    attr.minreq = kBlockFrames * kFrameBytes;
    attr.fragsize = static_cast<uint32_t>(-1);
    // Never moved: when the cable goes, the stream must end rather than play on the speakers.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(stream_, sinkName_.c_str(), &attr, flags, nullptr, nullptr) < 0) {
        attempt_ = Attempt::Failed;
    }
}

void PulseSink::onStreamState(pa_stream* stream, void* self) {
    auto* sink = static_cast<PulseSink*>(self);
    if (sink->attempt_ != Attempt::Pending) return;
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY: {
            const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
            sink->bufferFrames_ = attr ? attr->tlength / kFrameBytes : 0;
            sink->attempt_ = Attempt::Ready;
            break;
        }
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            // The sink went between the listing and the stream.
            sink->attempt_ = Attempt::NoSink;
            break;
        default:
            break;
    }
}

void PulseSink::pump() {
    // Bounded: a server that keeps sending must not hold the engine's pass.
    for (int i = 0; i < 64; ++i) {
        if (pa_mainloop_iterate(mainloop_, 0, nullptr) <= 0) break;
    }
}

void PulseSink::pumpUntilDecided(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (attempt_ == Attempt::Pending) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        if (pa_mainloop_prepare(mainloop_, static_cast<int>(left)) < 0) break;
        if (pa_mainloop_poll(mainloop_) < 0) break;
        if (pa_mainloop_dispatch(mainloop_) < 0) break;
    }
}

void PulseSink::recover() {
    const auto now = Clock::now();
    if (context_) {
        if (attempt_ == Attempt::Ready) {
            phase_ = Phase::Streaming;
            recovery_.reset();
            std::printf("[engine] PulseAudio sink reconnected to CABLE Input (%u frames @ %u Hz)\n", bufferFrames_,
                        kRate);
            std::fflush(stdout);
            return;
        }
        if (attempt_ == Attempt::Pending && now - attemptStarted_ < SinkRecovery::kRetryInterval) return;
        releaseConnection();  // failed, or too slow to count
    }
    if (recovery_.attemptDue(now)) startAttempt();
}

void PulseSink::releaseConnection() {
    if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    bufferFrames_ = 0;
}
