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

}  // namespace

bool WVRing_OpenWriter(WVRingWriter& writer) {
    WVRing_Close(writer);
    const SharedMapping::Opened how = writer.mapping.createOrOpen(kWVRingName, kWVRingBytes);
    if (how == SharedMapping::Opened::Failed) return false;
    writer.view = writer.mapping.data();
    if (how == SharedMapping::Opened::Created) {
        auto* ring = static_cast<RingLayout*>(writer.view);
        atomicField(ring->header.writeIndex).store(0);
        atomicField(ring->header.reserved).store(0);
    }
    return true;
}

uint32_t WVRing_Write(WVRingWriter& writer, const float* frames, uint32_t count) {
    if (!writer.view) return 0;
    auto* ring = static_cast<RingLayout*>(writer.view);
    const uint64_t w = ring->header.writeIndex;  // plain read: this process is the only writer
    uint32_t skip = 0;
    if (count > kWVRingFrames) skip = count - kWVRingFrames;  // only the last second survives anyway
    uint32_t slot = static_cast<uint32_t>((w + skip) % kWVRingFrames);
    for (uint32_t i = skip; i < count; ++i) {
        ring->frames[slot][0] = frames[2 * i];
        ring->frames[slot][1] = frames[2 * i + 1];
        if (++slot == kWVRingFrames) slot = 0;
    }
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
    const auto* ring = static_cast<const RingLayout*>(reader.view);
    uint32_t slot = static_cast<uint32_t>(first % kWVRingFrames);
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(out + 2 * i, ring->frames[slot], sizeof ring->frames[slot]);
        if (++slot == kWVRingFrames) slot = 0;
    }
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
