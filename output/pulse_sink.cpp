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
// underrun) as soon as one is queued.
constexpr uint32_t kBlockFrames = 960;
// The server asks for more in steps of 10 ms, which also bounds what it renders
// ahead: about half the latency less two of these.
constexpr uint32_t kRequestFrames = 480;

pa_sample_spec streamSpec() {
    pa_sample_spec sampleSpec{};
    sampleSpec.format = PA_SAMPLE_FLOAT32LE;
    sampleSpec.rate = PulseSink::kRate;
    sampleSpec.channels = 2;
    return sampleSpec;
}

// The buffer is the ceiling of 400 ms; the latency asked for (tlength) is what the
// server paces the stream at.
pa_buffer_attr bufferAttr(uint32_t latencyMs) {
    const pa_sample_spec sampleSpec = streamSpec();
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(pa_usec_to_bytes(uint64_t{PulseSink::kBufferMs} * 1000, &sampleSpec));
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(uint64_t{latencyMs} * 1000, &sampleSpec));
    attr.prebuf = kBlockFrames * kFrameBytes;
    attr.minreq = kRequestFrames * kFrameBytes;
    attr.fragsize = static_cast<uint32_t>(-1);
    return attr;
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
            reportConnected(bufferFrames_, kRate);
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
                std::fputs(
                    "[engine] WARN: no audio server runs in this session; start one (pulseaudio --start, or "
                    "systemctl --user start pipewire-pulse) and restart the engine\n",
                    stderr);
            }
            break;
        case Attempt::Failed: break;
    }
    close();
    return false;
}

uint32_t PulseSink::write(const float* frames, uint32_t count) {
    if (phase_ == Phase::Off || phase_ == Phase::Connecting) return 0;
    pump();
    if (phase_ == Phase::Streaming &&
        (pa_context_get_state(context_) != PA_CONTEXT_READY || pa_stream_get_state(stream_) != PA_STREAM_READY)) {
        releaseConnection();
        phase_ = Phase::Lost;
        if (recovery_.lose(Clock::now())) reportLost();
    }
    if (phase_ == Phase::Lost) {
        // Nothing is written by the call that finds the cable back either: the
        // playout then sees the empty device it is and builds the fill to its target
        // before the audio, where a block written now would start the stream a
        // target short, with next to no room for the network's jitter.
        recover();
        return 0;
    }

    // The server takes more than the latency asked for, up to the buffer's 400 ms:
    // the latency is what the playout steers, the buffer only its ceiling.
    // What the server's queue holds is its write index less its read index, as of
    // the last timing update: an old read index only makes the room smaller.
    // Before the first timing update, all that was written counts as held.
    if (pa_stream_writable_size(stream_) == static_cast<size_t>(-1)) return 0;  // failed; noticed on the next write
    int64_t held = writtenBytes_;
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (timing && !timing->write_index_corrupt && !timing->read_index_corrupt) {
        held = std::max<int64_t>(0, timing->write_index - timing->read_index);
    }
    const int64_t ceiling = int64_t{bufferFrames_} * kFrameBytes;
    const size_t room = held < ceiling ? static_cast<size_t>(ceiling - held) : 0;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, room / kFrameBytes));
    if (n == 0) return 0;
    // libpulse copies the frames (no free callback), so the caller's block is free again at once.
    if (pa_stream_write(stream_, frames, size_t{n} * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return 0;
    writtenBytes_ += int64_t{n} * kFrameBytes;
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

int64_t PulseSink::queuedFrames() {
    if (phase_ != Phase::Streaming) return -1;
    pump();  // takes in the timing updates that have arrived
    if (pa_context_get_state(context_) != PA_CONTEXT_READY || pa_stream_get_state(stream_) != PA_STREAM_READY) {
        return -1;
    }
    requestTiming();
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &usec, &negative) < 0) {
        // No timing information yet: as in write(), all that was written counts as held.
        return writtenBytes_ / kFrameBytes;
    }
    if (negative) return 0;
    return static_cast<int64_t>(usec * kRate / 1000000);
}

void PulseSink::requestTiming() {
    // Not interpolated: libpulse would run the server's clock on from the last
    // update at the system's pace, and a cable's clock need not keep that pace (an
    // idle null sink stands still for a while). Fresh numbers every pass instead,
    // one request in flight at a time, so the fill is at most a pass old.
    if (timingRequest_ && pa_operation_get_state(timingRequest_) == PA_OPERATION_RUNNING) return;
    if (timingRequest_) pa_operation_unref(timingRequest_);
    timingRequest_ = pa_stream_update_timing_info(stream_, nullptr, nullptr);
}

void PulseSink::setLatencyTarget(uint32_t ms) {
    const uint32_t latencyMs = std::clamp<uint32_t>(ms, 20, kBufferMs);
    // Every stream is opened with the latency of the moment, so the same again is
    // nothing to ask the server for.
    if (latencyMs == latencyMs_) return;
    latencyMs_ = latencyMs;
    if (phase_ != Phase::Streaming || !stream_) return;
    const pa_buffer_attr attr = bufferAttr(latencyMs_);
    if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) pa_operation_unref(op);
    pump();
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
        case PA_CONTEXT_TERMINATED: sink->attempt_ = Attempt::NoServer; break;
        default: break;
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
    const pa_buffer_attr attr = bufferAttr(latencyMs_);
    // Never moved: when the cable goes, the stream must end rather than play on the
    // speakers. The latency is the stream's own (tlength), not the sink's default,
    // which a recorder on the monitor may have set to seconds: the null sink would
    // then render seconds ahead of what is queued and play silence.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    writtenBytes_ = 0;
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
            // The buffer is the most the stream holds; the latency is steered within it.
            sink->bufferFrames_ = attr ? attr->maxlength / kFrameBytes : 0;
            sink->attempt_ = Attempt::Ready;
            break;
        }
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            // The sink went between the listing and the stream.
            sink->attempt_ = Attempt::NoSink;
            break;
        default: break;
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
            reportReconnected(bufferFrames_, kRate);
            return;
        }
        if (attempt_ == Attempt::Pending && now - attemptStarted_ < SinkRecovery::kRetryInterval) return;
        releaseConnection();  // failed, or too slow to count
    }
    if (recovery_.attemptDue(now)) startAttempt();
}

void PulseSink::releaseConnection() {
    if (timingRequest_) {
        pa_operation_cancel(timingRequest_);
        pa_operation_unref(timingRequest_);
        timingRequest_ = nullptr;
    }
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
