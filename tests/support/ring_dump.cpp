// Writes a consistent snapshot of the ring to a file, for tests in another process:
//   wv-ring-dump OUT [FRAMES]
// OUT gets u64 writeIndex, u64 reserved, u64 first frame, u64 frame count, then the
// frames (f32 left, f32 right), the newest FRAMES of them (default: all that fit).
// Exit 2 when there is no ring, 3 when no untorn copy could be taken.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "output/wv_ring.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: wv-ring-dump OUT [FRAMES]\n");
        return 1;
    }
    const uint64_t wanted = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : kWVRingFrames - kWVRingReadMargin;
    WVRingReader reader;
    if (!WVRing_OpenReader(reader)) {
        std::fprintf(stderr, "wv-ring-dump: no ring\n");
        return 2;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint64_t w = WVRing_WriteIndex(reader);
        uint64_t count = w < wanted ? w : wanted;
        if (count > kWVRingFrames - kWVRingReadMargin) count = kWVRingFrames - kWVRingReadMargin;
        const uint64_t first = w - count;
        std::vector<float> frames(count * 2);
        // With nothing to copy there is no buffer either (data() may be null): no read.
        if (count > 0 && !WVRing_Read(reader, first, frames.data(), static_cast<uint32_t>(count))) continue;
        const uint64_t reserved = static_cast<const WVRingHeader*>(reader.view)->reserved;
        FILE* f = std::fopen(argv[1], "wb");
        if (!f) {
            std::fprintf(stderr, "wv-ring-dump: cannot write %s\n", argv[1]);
            return 1;
        }
        const uint64_t head[4] = {w, reserved, first, count};
        std::fwrite(head, sizeof head, 1, f);
        if (!frames.empty()) std::fwrite(frames.data(), sizeof(float), frames.size(), f);
        std::fclose(f);
        return 0;
    }
    std::fprintf(stderr, "wv-ring-dump: the writer kept lapping the copy\n");
    return 3;
}
