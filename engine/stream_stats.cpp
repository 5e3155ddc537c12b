/*
 * Sorts packets into outcomes by comparing the jitter buffer's size and next number around each
 * call. push classifies arrivals, pop what leaves, and json formats the totals. They share based_,
 * set by a successful pop and cleared by a restart, so numbers are judged only against an
 * established position.
 */
#include "engine/stream_stats.h"

#include <cmath>
#include <cstdio>

#include "audio/jitter_buffer.h"

bool StreamStats::push(JitterBuffer& jitter, SeqNo seq, const uint8_t* data, size_t size) {
    const size_t before = jitter.size();
    // Taken before the push, which may move next. With next at 100, an unstored 98 is late, but a
    // second 103 is a duplicate.
    const bool behind = based_ && seqBefore(seq, jitter.next());
    ++received;
    jitter.push(seq, data, size);
    const size_t after = jitter.size();
    if (after > before + 1) {
        // The packets held as a possible restart became the new numbering, this one with them.
        ++restarts;
        // Keeps the first pop of the new numbering from counting as a jump.
        based_ = false;
        return true;
    }
    if (after == before) {
        // Far behind and held as a possible restart counts as late until it is one.
        ++(behind ? late : duplicate);
    }
    return false;
}

bool StreamStats::pop(JitterBuffer& jitter, std::vector<uint8_t>& payload, bool& lost) {
    const SeqNo expected = jitter.next();
    if (!jitter.pop(payload, lost)) return false;
    // Expecting 100, an ordinary pop leaves next at 101; 501 means a skip to 500, counted as one
    // jump.
    if (based_ && jitter.next() != expected + 1) ++jumps;
    based_ = true;
    ++(lost ? concealed : played);
    return true;
}

// A ratio of 1.0005 is reported as 500 ppm, and any negative fill as -1.
std::string StreamStats::json(const Playout::Stats& playout, const LossCounters& losses,
                              std::chrono::steady_clock::time_point now) const {
    const double uptime = std::chrono::duration<double>(now - started_).count();
    const auto count = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    // snprintf cuts off longer text, which would break the JSON, so recheck this size when adding
    // fields.
    char text[768];
    std::snprintf(text, sizeof text,
                  "{\"t\":\"stats\",\"received\":%llu,\"played\":%llu,\"concealed\":%llu,\"late\":%llu,"
                  "\"duplicate\":%llu,\"jumps\":%llu,\"restarts\":%llu,\"fillMs\":%.1f,\"targetMs\":%.0f,"
                  "\"ratioPpm\":%.0f,\"underruns\":%llu,\"shedFrames\":%llu,\"uptimeS\":%.1f,"
                  "\"losses\":{\"waitedThenPlayed\":%llu,\"lostAtDeadline\":%llu,\"lostWhileStopped\":%llu,"
                  "\"recoveredByFec\":%llu,\"concealed\":%llu}}",
                  count(received), count(played), count(concealed), count(late), count(duplicate), count(jumps),
                  count(restarts), playout.fillMs < 0 ? -1.0 : playout.fillMs, playout.targetMs,
                  std::round((playout.ratio - 1) * 1e6), count(playout.underruns), count(playout.framesShed), uptime,
                  count(losses.waitedThenPlayed), count(losses.lostAtDeadline), count(losses.lostWhileStopped),
                  count(losses.recoveredByFec), count(losses.concealed));
    return text;
}
