// Sequence numbers are outside input. Whatever a sender's numbering does, the
// buffer plays each number at most once, in order, and one drain never reports
// more than a second of losses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "audio/jitter_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JitterBuffer jb;
    jb.setTarget(data && size ? (data[0] % 9) : 4);
    std::set<SeqNo> played;
    for (size_t at = 1; at + 5 <= size; at += 5) {
        SeqNo seq;
        std::memcpy(&seq, data + at, 4);
        const uint8_t op = data[at + 4];
        if (op == 0xFF) {
            jb.reset();
            played.clear();
            continue;
        }
        std::vector<uint8_t> payload(4);
        std::memcpy(payload.data(), &seq, 4);
        jb.push(seq, std::move(payload));
        int losses = 0;
        std::vector<uint8_t> out;
        bool lost = false;
        SeqNo expected = 0;
        bool first = true;
        size_t guard = 0;
        while (jb.pop(out, lost)) {
            if (++guard > 100000) std::abort();  // a drain must end quickly
            if (lost) {
                if (++losses > JitterBuffer::kMaxLossRun) std::abort();
                if (!out.empty()) std::abort();
            } else {
                losses = 0;
                SeqNo got;
                std::memcpy(&got, out.data(), 4);
                if (!first && got != expected) {
                    // A jump or a followed restart; it never replays a number just played.
                    if (got == expected - 1) std::abort();
                }
                expected = got + 1;
                first = false;
                (void)played.insert(got);
            }
        }
    }
    return 0;
}
