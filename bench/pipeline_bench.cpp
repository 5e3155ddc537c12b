// The per-packet path of the engine's loop, and what it allocates:
// push a real 20 ms Opus packet, pop it, decode it, publish it in the ring.
// Uses the ring's real name: do not run it beside an engine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/jitter_buffer.h"
#include "audio/opus_dec.h"
#include "audio/pcm_block.h"
#include "output/drift_controller.h"
#include "output/playout.h"
#include "output/variable_resampler.h"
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

// A cable whose clock runs 300 ppm fast, played in simulated time: 20 ms of it
// between two passes, as the engine's loop passes at real-time pace.
class DriftingCable final : public PlayoutSink {
public:
    int64_t queuedFrames() override { return static_cast<int64_t>(queued_); }
    uint32_t write(const float*, uint32_t count) override {
        const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(std::max(0.0, 19200 - queued_)));
        queued_ += n;
        return n;
    }
    uint32_t rate() const override { return 48000; }
    void play20ms() { queued_ = std::max(0.0, queued_ - 960 * 1.0003); }

private:
    double queued_ = 0;
};

// What the cable's feed adds per block once steering: the drift controller and the
// variable-ratio resampler. The engine takes this path only while a cable is there.
void BM_PlayoutSteering(benchmark::State& state) {
    const auto pcm = makeTone(960 * 50);
    DriftingCable cable;
    Playout playout(cable);
    playout.setJitterTarget(4);
    auto now = Playout::Clock::now();
    size_t block = 0;
    // Past the start, so that the fill is built and the controller steers.
    for (int i = 0; i < 500; ++i, block = (block + 1) % 50) {
        playout.push(pcm.data() + block * 960 * 2, 960);
        playout.pass(now += std::chrono::milliseconds(20));
        cable.play20ms();
    }
    const long before = g_allocations.load();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        playout.push(pcm.data() + block * 960 * 2, 960);
        playout.pass(now += std::chrono::milliseconds(20));
        cable.play20ms();
        block = (block + 1) % 50;
    }
    const double spent = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ms/audio-s"] = benchmark::Counter(spent / (double(state.iterations()) * 0.020));
    state.counters["allocs/block"] = benchmark::Counter(double(g_allocations.load() - before) /
                                                        double(state.iterations()));
    state.counters["ratio"] = benchmark::Counter(playout.stats().ratio);
}
BENCHMARK(BM_PlayoutSteering);

// The steering alone, without the copies any feed of the cable makes: the drift
// controller's update and the variable-ratio resampler over each 960-frame block,
// against the same 300 ppm cable, played in simulated time.
void BM_ResamplerAndController(benchmark::State& state) {
    const auto pcm = makeTone(960 * 50);
    VariableResampler resampler;
    if (!resampler.init(960)) state.SkipWithError("resampler");
    DriftController controller;
    constexpr double kTarget = 0.110;
    double queued = kTarget * 48000, t = 0;
    size_t block = 0;
    const auto step = [&] {
        const double ratio = controller.update(queued / 48000, kTarget, t += 0.020);
        queued += resampler.process(pcm.data() + block * 960 * 2, 960, ratio);
        queued = std::max(0.0, queued - 960 * 1.0003);
        block = (block + 1) % 50;
        return ratio;
    };
    // Past the first second's window, so that the controller steers.
    for (int i = 0; i < 500; ++i) step();
    double ratio = 1;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(ratio = step());
    const double spent = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ms/audio-s"] = benchmark::Counter(spent / (double(state.iterations()) * 0.020));
    state.counters["ratio"] = benchmark::Counter(ratio);
}
BENCHMARK(BM_ResamplerAndController);

}  // namespace

BENCHMARK_MAIN();
