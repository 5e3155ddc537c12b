/*
 * Words the console lines that the sink backends share, filling in each one's name(); readyLine()
 * returns its text for the caller to print, while the report functions print theirs directly.
 */
#include "output/audio_sink.h"

#include <cstdio>

// Starts from a std::string because two char pointers cannot be joined with +.
std::string AudioSink::readyLine() const {
    return std::string("[engine] ") + name() + " sink ready ??audio routing to CABLE Input\n";
}

void AudioSink::reportConnected(uint32_t bufferFrames, uint32_t rate) const {
    std::printf("[engine] %s sink connected to CABLE Input (%u frames @ %u Hz)\n", name(), bufferFrames, rate);
}

void AudioSink::reportReconnected(uint32_t bufferFrames, uint32_t rate) const {
    std::printf("[engine] %s sink reconnected to CABLE Input (%u frames @ %u Hz)\n", name(), bufferFrames, rate);
    std::fflush(stdout);
}

void AudioSink::reportLost() const {
    std::fprintf(stderr, "[engine] WARN: %s sink lost CABLE Input ??level meter only until it is back\n", name());
    std::fflush(stderr);
}
