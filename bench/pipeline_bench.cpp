// The per-packet path of the engine's loop, and what it allocates:
// push a real 20 ms Opus packet, pop it, decode it, publish it in the ring.
// Uses the ring's real name: do not run it beside an engine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/jitter_buffer.h"
#include "audio/opus_dec.h"
#include "audio/pcm_block.h"
#include "output/wv_ring.h"
#include "support/opus_stream.h"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void BM_PacketPath(benchmark::State& state) {
    const auto packets = encodeOpus(makeTone(960 * 50));
    JitterBuffer jb;
    jb.setTarget(1);
    OpusDec dec;
    if (!dec.init(48000, 2)) state.SkipWithError("decoder");
    WVRingWriter ring;
    if (!WVRing_OpenWriter(ring)) state.SkipWithError("ring");
    PcmBlock block;
    std::vector<uint8_t> payload;
    SeqNo seq = 0;
    long allocations = 0;
    for (auto _ : state) {
        const auto& packet = packets[seq % packets.size()];
        const long before = g_allocations.load();
        // As the engine's loop does: a copy into a buffer that an earlier pop returned.
        jb.push(seq++, packet.data(), packet.size());
        bool lost = false;
        while (jb.pop(payload, lost)) {
            block.frames = dec.decode(payload.data(), int32_t(payload.size()), block.samples.data(), 960);
            WVRing_Write(ring, block.samples.data(), uint32_t(block.frames));
        }
        allocations += g_allocations.load() - before;
    }
    state.counters["allocs/packet"] = benchmark::Counter(double(allocations) / double(state.iterations()));
    state.counters["packets/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    WVRing_Close(ring);
}
BENCHMARK(BM_PacketPath);

void BM_RingWrite(benchmark::State& state) {
    WVRingWriter ring;
    if (!WVRing_OpenWriter(ring)) state.SkipWithError("ring");
    std::vector<float> frames(960 * 2, 0.25f);
    const long before = g_allocations.load();
    for (auto _ : state) WVRing_Write(ring, frames.data(), 960);
    state.counters["allocs"] = double(g_allocations.load() - before);
    WVRing_Close(ring);
}
BENCHMARK(BM_RingWrite);

}  // namespace

BENCHMARK_MAIN();
