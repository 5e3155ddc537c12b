#include "output/wv_ring.h"

#include <atomic>
#include <cstring>

namespace {

struct RingLayout {
    WVRingHeader header;
    float frames[kWVRingFrames][2];
};
static_assert(sizeof(RingLayout) == kWVRingBytes, "no padding in the shared layout");

std::atomic_ref<uint64_t> atomicField(uint64_t& field) { return std::atomic_ref<uint64_t>(field); }

// No page is larger than this where the engine runs; touching more often than
// once a page costs nothing that matters.
constexpr size_t kPageBytes = 4096;

// Brings every page of the slots into the writer's mapping now. Otherwise the
// first second of audio takes a page fault for every page it reaches (the system
// finding and zeroing a page on the loop's time, some 90 of them), and a stall of
// that kind is what a real-time path must not have. Each touch writes back the
// byte it read, so an existing ring's frames stay as a reader may be seeing them.
void touchSlots(RingLayout& ring) {
    volatile unsigned char* bytes = reinterpret_cast<unsigned char*>(ring.frames);
    for (size_t at = 0; at < sizeof ring.frames; at += kPageBytes) bytes[at] = bytes[at];
    bytes[sizeof ring.frames - 1] = bytes[sizeof ring.frames - 1];
}

}  // namespace

bool WVRing_OpenWriter(WVRingWriter& writer) {
    WVRing_Close(writer);
    const SharedMapping::Opened how = writer.mapping.createOrOpen(kWVRingName, kWVRingBytes);
    if (how == SharedMapping::Opened::Failed) return false;
    writer.view = writer.mapping.data();
    auto* ring = static_cast<RingLayout*>(writer.view);
    if (how == SharedMapping::Opened::Created) {
        atomicField(ring->header.writeIndex).store(0);
        atomicField(ring->header.reserved).store(0);
    }
    touchSlots(*ring);
    return true;
}

uint32_t WVRing_Write(WVRingWriter& writer, const float* frames, uint32_t count) {
    // Nothing to write leaves the index as it is (and frames may then be null).
    if (!writer.view || count == 0) return 0;
    auto* ring = static_cast<RingLayout*>(writer.view);
    const uint64_t w = ring->header.writeIndex;  // plain read: this process is the only writer
    uint32_t skip = 0;
    if (count > kWVRingFrames) skip = count - kWVRingFrames;  // only the last second survives anyway
    // The previous block was published with a store that orders only what came
    // before it. Without this fence a weakly ordered CPU may make this block's frame
    // stores visible before that publish, so a reader that checked the old index
    // against its copy would trust slots that were already being overwritten.
    std::atomic_thread_fence(std::memory_order_release);
    const uint32_t slot = static_cast<uint32_t>((w + skip) % kWVRingFrames);
    const uint32_t total = count - skip;
    // At most two runs: up to the end of the slots, then on from slot 0.
    const uint32_t first = total < kWVRingFrames - slot ? total : kWVRingFrames - slot;
    const float* src = frames + size_t{skip} * 2;
    std::memcpy(ring->frames[slot], src, size_t{first} * sizeof ring->frames[0]);
    std::memcpy(ring->frames[0], src + size_t{first} * 2, size_t{total - first} * sizeof ring->frames[0]);
    atomicField(ring->header.writeIndex).store(w + count, std::memory_order_seq_cst);
    return count;
}

void WVRing_Close(WVRingWriter& writer) {
    writer.mapping.close();
    writer.view = nullptr;
}

bool WVRing_OpenReader(WVRingReader& reader) {
    WVRing_Close(reader);
    if (!reader.mapping.openReadOnly(kWVRingName, kWVRingBytes)) return false;
    reader.view = reader.mapping.data();
    return true;
}

uint64_t WVRing_WriteIndex(const WVRingReader& reader) {
    if (!reader.view) return 0;
    auto* ring = const_cast<RingLayout*>(static_cast<const RingLayout*>(reader.view));
    return atomicField(ring->header.writeIndex).load(std::memory_order_acquire);
}

bool WVRing_Read(const WVRingReader& reader, uint64_t first, float* out, uint32_t count) {
    if (!reader.view || count > kWVRingFrames) return false;
    const uint64_t before = WVRing_WriteIndex(reader);
    if (first + count > before || first + kWVRingFrames < before + kWVRingReadMargin) return false;
    if (count == 0) return true;  // an empty range of readable frames; out may be null
    const auto* ring = static_cast<const RingLayout*>(reader.view);
    const uint32_t slot = static_cast<uint32_t>(first % kWVRingFrames);
    const uint32_t head = count < kWVRingFrames - slot ? count : kWVRingFrames - slot;
    std::memcpy(out, ring->frames[slot], size_t{head} * sizeof ring->frames[0]);
    std::memcpy(out + size_t{head} * 2, ring->frames[0], size_t{count - head} * sizeof ring->frames[0]);
    std::atomic_thread_fence(std::memory_order_acquire);
    // The writer may have lapped the copy, and it may be storing a block it has
    // not published yet: slots within that block of being reused are not trusted.
    const uint64_t after = WVRing_WriteIndex(reader);
    return first + kWVRingFrames >= after + kWVRingReadMargin;
}

void WVRing_Close(WVRingReader& reader) {
    reader.mapping.close();
    reader.view = nullptr;
}
