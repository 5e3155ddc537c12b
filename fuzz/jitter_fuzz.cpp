// Sequence numbers are outside input. Whatever a sender's numbering does, after
// every push and drain: numbers play in order, one after another, except for a
// jump ahead past the loss-run bound or a followed restart far behind; none plays
// twice in between; a played payload is the one pushed under that number; no
// drain reports a run of more than kMaxLossRun losses; and a full drain leaves
// nothing buffered but a not yet primed start, so memory stays bounded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "audio/jitter_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JitterBuffer jb;
    jb.setTarget(size ? (data[0] % 9) : 4);
    std::set<SeqNo> played;
    bool havePrev = false;
    SeqNo prev = 0;
    for (size_t at = 1; at + 5 <= size; at += 5) {
        SeqNo seq;
        std::memcpy(&seq, data + at, 4);
        const uint8_t op = data[at + 4];
        if (op == 0xFF) {
            jb.reset();
            played.clear();
            havePrev = false;
            continue;
        }
        // Small steps most of the time, so that ordering, losses and duplicates occur.
        if (op & 0x80) seq = (havePrev ? prev : 0) + (seq % 64) - 16;
        std::vector<uint8_t> payload(4);
        std::memcpy(payload.data(), &seq, 4);
        jb.push(seq, std::move(payload));

        int losses = 0;
        std::vector<uint8_t> out;
        bool lost = false;
        size_t guard = 0;
        while (jb.pop(out, lost)) {
            if (++guard > 100000) std::abort();  // a drain must end quickly
            const SeqNo now = jb.next() - 1;
            if (havePrev && now != prev + 1) {
                const int32_t step = seqDiff(now, prev + 1);
                if (step > 0 && step <= JitterBuffer::kMaxLossRun) std::abort();   // skipped instead of concealed
                if (step < 0 && step >= -JitterBuffer::kMaxLossRun) std::abort();  // went back, no restart
                // A jump or a followed restart: a new numbering begins.
                played.clear();
            }
            if (!played.insert(now).second) std::abort();  // played twice
            prev = now;
            havePrev = true;
            if (lost) {
                if (++losses > JitterBuffer::kMaxLossRun) std::abort();
                if (!out.empty()) std::abort();
            } else {
                losses = 0;
                SeqNo got;
                if (out.size() != 4) std::abort();
                std::memcpy(&got, out.data(), 4);
                if (got != now) std::abort();  // another number's payload
            }
        }
        if (jb.size() != 0 && (jb.primed() || static_cast<int32_t>(jb.size()) >= jb.target())) std::abort();
    }
    return 0;
}
