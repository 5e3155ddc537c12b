// Writes numbered frames into the ring as the engine would, with a burst that
// laps any reader, for the meter's process tests:
//   wv-ring-feed STEADY_MS BURST_FRAMES STEADY_MS
// Writes 480 frames every 10 ms for the first STEADY_MS, then BURST_FRAMES in one
// write, then 480 every 10 ms again. Frame n holds (n, -n) modulo 2^23, counted
// from the writeIndex found at start. Prints "[feed] burst at N" before the burst.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "output/wv_ring.h"

namespace {

void feed(WVRingWriter& w, uint64_t& next, uint32_t count) {
    if (count == 0) return;  // an empty vector's data() may be null, which no copy may be given
    std::vector<float> f(size_t{count} * 2);
    for (uint32_t i = 0; i < count; ++i) {
        const float v = static_cast<float>((next + i) % 8388608);
        f[2 * size_t{i}] = v;
        f[2 * size_t{i} + 1] = -v;
    }
    (void)WVRing_Write(w, f.data(), count);
    next += count;
}

void steady(WVRingWriter& w, uint64_t& next, long ms) {
    auto due = std::chrono::steady_clock::now();
    for (long t = 0; t < ms; t += 10) {
        feed(w, next, 480);
        due += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(due);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: wv-ring-feed STEADY_MS BURST_FRAMES STEADY_MS\n");
        return 1;
    }
    WVRingWriter w;
    if (!WVRing_OpenWriter(w)) {
        std::fprintf(stderr, "wv-ring-feed: cannot open the ring\n");
        return 1;
    }
    uint64_t next = static_cast<const WVRingHeader*>(w.view)->writeIndex;
    steady(w, next, std::atol(argv[1]));
    std::printf("[feed] burst at %llu\n", static_cast<unsigned long long>(next));
    std::fflush(stdout);
    feed(w, next, static_cast<uint32_t>(std::atol(argv[2])));
    steady(w, next, std::atol(argv[3]));
    WVRing_Close(w);
    return 0;
}
