#pragma once

#include <cstdint>
#include <string>

#include "output/playout_sink.h"

// The engine's second output: a backend that plays the decoded stream into the
// cable, the virtual audio device whose name contains "CABLE Input", so that other
// programs can record it there. Each backend is one class (PulseSink, WasapiSink,
// NullSink); sink_backends.h lists which of them a build has and picks one at
// start-up. Every call comes from the engine's one thread.
//
// What every backend promises:
// - connect() closes any previous stream, finds the cable and starts a 48 kHz
//   stereo float stream on it. It is the one call that may block: once, at
//   start-up, for the system calls it makes and never much longer than a second.
//   True when the stream runs; false leaves the sink closed, and a backend that
//   failed to connect does not look for the cable again.
// - write(), queuedFrames() and setLatencyTarget() are called in every pass of the
//   main loop and never block or wait (PlayoutSink says what they do). A block that
//   does not fit into the device buffer is cut; nothing is held back for later.
// - A cable that goes away mid-stream (driver removed, sink unloaded, server
//   restarted) is warned about once; while it is gone every write returns 0 and
//   queuedFrames() -1, and the backend tries to reopen it by name at most once a
//   second (SinkRecovery), from inside write(), which stays non-blocking. The
//   write that gets it back returns 0 too, so that the playout finds the device
//   empty and builds its fill before the audio.
// - close() stops and releases the stream; it is safe twice, and the destructor
//   calls it.
//
// Who prints what: a backend reports what happens to its stream as it happens,
// with the lines below (connected, lost, reconnected) and its own reasons for a
// failed connect (no device, no server) on standard error. Everything else is the
// engine's: after the connect it prints the chosen backend's readyLine() on
// standard output, or, when no backend reached the cable, the missingWarning() of
// the first one on standard error.
class AudioSink : public PlayoutSink {
public:
    [[nodiscard]] virtual bool connect() = 0;
    virtual void close() = 0;
    // False for the null backend only, which stands in where no cable was found.
    virtual bool reachesCable() const { return true; }

    // The backend as the console lines name it ("[engine] <name> sink ...").
    const char* name() const { return name_; }
    // The engine's line once this backend is connected.
    std::string readyLine() const;
    // The engine's warning when this backend found no cable: a whole stderr line
    // that says how to get one.
    const char* missingWarning() const { return missingWarning_; }

protected:
    // Both texts are the backend's constants, which outlive it.
    AudioSink(const char* name, const char* missingWarning) : name_(name), missingWarning_(missingWarning) {}

    // The backend's own lines: stdout for connected and reconnected, stderr for
    // lost; the two mid-run lines are flushed at once, so that they are seen when
    // they happen also where the stream is buffered.
    void reportConnected(uint32_t bufferFrames, uint32_t rate) const;
    void reportReconnected(uint32_t bufferFrames, uint32_t rate) const;
    void reportLost() const;

private:
    const char* name_;
    const char* missingWarning_;
};
