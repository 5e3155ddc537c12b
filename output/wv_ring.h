#pragma once

// The shared-memory ring: the last second of decoded audio, published for readers
// in other processes (a level meter). The engine is its only writer.
//
// Layout, native little-endian, 384016 bytes:
//   0   u64  writeIndex  frames written since the region was created, stored
//                        atomically after the frames it counts
//   8   u64  reserved    0 when created, otherwise not written by the engine
//   16  48000 slots of { f32 left, f32 right }; frame n lives in slot n mod 48000
// Name: "Local\wrenvox_ring" on Windows, "/wrenvox_ring" (POSIX shm) elsewhere.

#include <cstddef>
#include <cstdint>

#include "output/shared_mapping.h"

struct WVRingHeader {
    uint64_t writeIndex;
    uint64_t reserved;
};

constexpr uint32_t kWVRingFrames = 48000;
constexpr size_t kWVRingBytes = sizeof(WVRingHeader) + size_t{kWVRingFrames} * 2 * sizeof(float);
static_assert(kWVRingBytes == 384016, "the ring's size is part of its interface");
// The engine writes at most one 20 ms block per call; a reader keeps that far away
// from the slots the writer reuses next, since those may change before they are published.
constexpr uint32_t kWVRingReadMargin = 960;

// The platform's name of the region.
extern const char* const kWVRingName;

struct WVRingWriter {
    SharedMapping mapping;
    void* view = nullptr;
};

// Creates or opens the ring and maps it. A new ring starts at writeIndex 0; an
// existing one keeps its header and writing continues from its writeIndex.
[[nodiscard]] bool WVRing_OpenWriter(WVRingWriter& writer);
// Stores `count` interleaved stereo frames and publishes the new writeIndex.
// Never blocks or allocates. Returns the frames written (0 when not open).
uint32_t WVRing_Write(WVRingWriter& writer, const float* frames, uint32_t count);
// Unmaps and closes; safe twice.
void WVRing_Close(WVRingWriter& writer);

struct WVRingReader {
    SharedMapping mapping;
    const void* view = nullptr;
};

// Maps an existing ring read-only; false while there is none.
[[nodiscard]] bool WVRing_OpenReader(WVRingReader& reader);
// The published writeIndex (acquire), 0 when not open.
uint64_t WVRing_WriteIndex(const WVRingReader& reader);
// Copies frames [first, first + count) into out. False when any of them is not yet
// written or was overwritten before the copy finished (the copy is then torn).
[[nodiscard]] bool WVRing_Read(const WVRingReader& reader, uint64_t first, float* out, uint32_t count);
void WVRing_Close(WVRingReader& reader);
