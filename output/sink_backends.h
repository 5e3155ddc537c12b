#pragma once

#include <memory>
#include <span>

#include "output/audio_sink.h"

// Makes one backend's sink, not connected yet.
using SinkFactory = std::unique_ptr<AudioSink> (*)();

template <class Sink>
std::unique_ptr<AudioSink> makeSink() {
    return std::make_unique<Sink>();
}

// The backends of this build in the order the engine tries them, the null backend
// last; one list a platform (sink_backends_posix.cpp, sink_backends_win32.cpp),
// chosen by CMake. A new backend is one class and one line in its platform's list.
std::span<const SinkFactory> sinkBackends();

// What the engine plays into, connected.
struct SinkChoice {
    std::unique_ptr<AudioSink> sink;
    // Set when no backend reached the cable and the null backend stands in: the
    // warning of the first backend tried (its own when it was the only one).
    const char* missingWarning = nullptr;
};

// Connects the backends in turn, each once, and keeps the first that connects;
// those that fail are released before the next is tried. A list that does not end
// with the null backend gets one all the same.
SinkChoice connectSink(std::span<const SinkFactory> backends);
