#pragma once

#include "output/audio_sink.h"

// What "no cable" means: the sink the engine plays into when no backend reached the
// cable, so that the rest of the engine has no case of its own for it. It always
// connects, quietly, takes every frame and drops it, and knows no fill, so the
// playout hands its blocks straight on without steering. The ring stays the
// engine's only output. Portable, and the last entry of every platform's list.
class NullSink final : public AudioSink {
public:
    static constexpr uint32_t kRate = 48000;

    // The warning is only for a build whose list has no backend before this one.
    NullSink()
        : AudioSink("null", "[engine] WARN: this build has no audio backend for CABLE Input ??level meter only\n") {}

    bool connect() override { return true; }
    void close() override {}
    bool reachesCable() const override { return false; }

    int64_t queuedFrames() override { return -1; }
    uint32_t write(const float* /*frames*/, uint32_t count) override { return count; }
    uint32_t rate() const override { return kRate; }
};
