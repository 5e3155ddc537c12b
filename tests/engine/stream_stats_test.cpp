/*
 * Sends packets through StreamStats into a real jitter buffer and checks the counters, then the
 * JSON that joins them with playout and loss figures. The pushes and drains must keep their order,
 * because whether a packet is late, duplicate or missing depends on what was played before it.
 */
#include "engine/stream_stats.h"

#include <gtest/gtest.h>

#include "audio/jitter_buffer.h"

namespace {

TEST(StreamStats, CountsWhatTheJitterBufferDidWithEachPacket) {
    JitterBuffer jitter;
    jitter.setTarget(2);
    const auto start = std::chrono::steady_clock::time_point{};
    StreamStats stats(start);
    const uint8_t payload[1] = {1};
    const auto push = [&](SeqNo seq) { (void)stats.push(jitter, seq, payload, sizeof payload); };
    const auto drain = [&] {
        std::vector<uint8_t> out;
        bool lost = false;
        while (stats.pop(jitter, out, lost)) {}
    };
    push(10);
    push(11);
    push(11);  // duplicate while waiting
    drain();   // 10, 11 played
    push(13);
    push(12);
    push(9);  // late
    drain();  // 12, 13
    push(15);
    drain();  // 14 concealed, 15 played
    push(15 + 100);
    drain();  // a jump over the long gap
    // The sender starts again from 0: after kRestartRun far-behind packets, playout follows.
    for (SeqNo s = 0; s < JitterBuffer::kRestartRun; ++s) push(s);
    drain();

    // Eight pushes come before the restart run: 10, 11, 11, 13, 12, 9, 15 and 115.
    EXPECT_EQ(stats.received, 8u + JitterBuffer::kRestartRun);
    EXPECT_EQ(stats.duplicate, 1u);
    EXPECT_EQ(stats.late, 1u + JitterBuffer::kRestartRun - 1) << "held as a possible restart until it was one";
    EXPECT_EQ(stats.concealed, 1u);
    EXPECT_EQ(stats.jumps, 1u);
    EXPECT_EQ(stats.restarts, 1u);
    // The six are 10, 11, 12, 13, 15 and 115; the concealed 14 is not among them.
    EXPECT_EQ(stats.played, 6u + JitterBuffer::kRestartRun);

    Playout::Stats playout;
    playout.fillMs = 112.25;
    playout.targetMs = 110;
    playout.ratio = 1 - 0.0051234;
    playout.underruns = 2;
    playout.framesShed = 960;
    LossCounters losses;
    losses.waitedThenPlayed = 7;
    losses.lostAtDeadline = 3;
    losses.lostWhileStopped = 25;
    losses.recoveredByFec = 2;
    losses.concealed = 1;
    // The numbers here are literal and fit a kRestartRun of 10: received is 8 + 10 = 18. The ratio
    // is written as its distance from 1 in millionths, so -0.0051234 becomes -5123.
    EXPECT_EQ(stats.json(playout, losses, start + std::chrono::milliseconds(61500)),
              "{\"t\":\"stats\",\"received\":18,\"played\":16,\"concealed\":1,\"late\":10,\"duplicate\":1,"
              "\"jumps\":1,\"restarts\":1,\"fillMs\":112.2,\"targetMs\":110,\"ratioPpm\":-5123,\"underruns\":2,"
              "\"shedFrames\":960,\"uptimeS\":61.5,\"losses\":{\"waitedThenPlayed\":7,\"lostAtDeadline\":3,"
              "\"lostWhileStopped\":25,\"recoveredByFec\":2,\"concealed\":1}}");
}

}  // namespace
