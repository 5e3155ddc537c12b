#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "audio/jitter_buffer.h"
#include "audio/loss_deadline.h"

namespace {

std::vector<uint8_t> payloadOf(SeqNo seq) {
    return {uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24)};
}

SeqNo seqOf(const std::vector<uint8_t>& p) {
    return SeqNo(p[0]) | SeqNo(p[1]) << 8 | SeqNo(p[2]) << 16 | SeqNo(p[3]) << 24;
}

// A jitter buffer drained through a LossDeadline on a clock of its own, the way
// the engine's loop uses them.
struct Rig {
    JitterBuffer jb;
    LossDeadline loss;
    int64_t nowMs = 1000;
    int64_t fill = -1;
    // With a known fill, each block played or concealed adds its 20 ms to it, as
    // the engine's writes to the sink do.
    bool fillGrows = false;

    Rig(LossDecision decision, int target) {
        jb.setTarget(target);
        loss.setDecision(decision);
    }

    // What one drain played: "10 L 12" is 10, a loss, 12.
    std::string drain() {
        std::string played;
        std::vector<uint8_t> payload;
        bool lost = false;
        for (int limit = 1000; limit > 0 && loss.pop(jb, nowMs, fill, payload, lost); --limit) {
            if (!played.empty()) played += ' ';
            played += lost ? std::string("L") : std::to_string(seqOf(payload));
            if (fillGrows) fill += 960;
        }
        return played;
    }

    // Runs a script of pushes (numbers), drains ("d") and clock steps ("+MS"); the
    // drains' results joined by "|".
    std::string run(const std::string& script) {
        std::istringstream in(script);
        std::string token, out;
        bool firstDrain = true;
        while (in >> token) {
            if (token == "d") {
                if (!firstDrain) out += '|';
                out += drain();
                firstDrain = false;
            } else if (token[0] == '+') {
                nowMs += std::stoll(token.substr(1));
            } else {
                const SeqNo seq = static_cast<SeqNo>(std::stoull(token));
                jb.push(seq, payloadOf(seq));
            }
        }
        return out;
    }
};

// The jitter buffer's own cases, with the engine's order of calls, under both
// decisions. Without a fill (no cable) a gap is held for the target's worth of
// time (4 packets: 80 ms) from its first sight.
TEST(LossDeadline, JitterBufferCasesUnderBothDecisions) {
    struct Case {
        const char* what;
        int target;
        const char* script;
        const char* immediate;
        const char* deadline;
    } const cases[] = {
        {"priming", 4, "10 11 12 d 13 d d", "|10 11 12 13|", "|10 11 12 13|"},
        {"a gap filled in time is played, not discarded", 4, "10 12 13 14 d 11 d", "10 L 12 13 14|", "10|11 12 13 14"},
        {"a gap never filled is lost at its deadline", 4, "10 12 13 14 d +79 d +1 d 11 d", "10 L 12 13 14|||",
         "10||L 12 13 14|"},
        {"across the wrap", 3, "4294967295 0 1 d", "4294967295 0 1", "4294967295 0 1"},
        {"duplicates keep the first", 2, "10 10 11 d", "10 11", "10 11"},
        {"a packet older than the first one played is late", 4, "11 d 10 12 13 14 d", "|11 12 13 14", "|11 12 13 14"},
        {"running dry does not prime again", 4, "10 11 12 13 d 15 d 14 d", "10 11 12 13|L 15|", "10 11 12 13||14 15"},
        {"a run of losses falls due together", 4, "10 11 12 13 d 16 d +80 d", "10 11 12 13|L L 16|",
         "10 11 12 13||L L 16"},
        {"a second gap is timed from its own first sight", 4, "10 11 12 13 d 15 17 d 14 d +79 d +1 d",
         "10 11 12 13|L 15 L 17|||", "10 11 12 13||14 15||L 17"},
        {"after a stall the gap was due before it was seen", 4, "10 11 12 13 d +200 17 d", "10 11 12 13|L L L 17",
         "10 11 12 13|L L L 17"},
        {"a jump beyond the bound resyncs at once", 4, "10 11 12 13 d 100 d", "10 11 12 13|100", "10 11 12 13|100"},
        {"the target held for is the current one", 8, "1 2 3 4 5 6 7 8 d 10 d +159 d +1 d", "1 2 3 4 5 6 7 8|L 10||",
         "1 2 3 4 5 6 7 8|||L 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig immediate(LossDecision::Immediate, c.target);
        EXPECT_EQ(immediate.run(c.script), c.immediate);
        Rig deadline(LossDecision::Deadline, c.target);
        EXPECT_EQ(deadline.run(c.script), c.deadline);
    }
}

TEST(LossDeadline, ImmediateDecisionIsTheJitterBufferItself) {
    // Random arrival orders, drained after every push: the same plays either way.
    uint32_t state = 7;
    auto next = [&] { return state = state * 1103515245u + 12345u; };
    for (int round = 0; round < 50; ++round) {
        JitterBuffer plain;
        Rig rig(LossDecision::Immediate, 4);
        std::vector<uint8_t> payload;
        bool lost = false;
        for (int i = 0; i < 200; ++i) {
            const SeqNo seq = 1000 + i + static_cast<SeqNo>(next() % 6) - (next() % 3 == 0 ? 60u : 0u);
            plain.push(seq, payloadOf(seq));
            rig.jb.push(seq, payloadOf(seq));
            std::string expected;
            while (plain.pop(payload, lost)) {
                if (!expected.empty()) expected += ' ';
                expected += lost ? std::string("L") : std::to_string(seqOf(payload));
            }
            ASSERT_EQ(rig.drain(), expected) << "round " << round << " push " << i;
            rig.nowMs += 20;
        }
    }
}

TEST(LossDeadline, WithAFillAGapIsHeldWhileTheQueuedAudioCoversTheWaitAndTheMargin) {
    Rig rig(LossDecision::Deadline, 4);
    rig.fill = 200 * 48;  // whatever the time, the fill decides
    rig.fillGrows = true;
    EXPECT_EQ(rig.run("10 11 12 13 d 15 d +500 d"), "10 11 12 13||");
    EXPECT_EQ(rig.loss.waitMs(rig.jb, rig.nowMs, rig.fill, 20), 20);
    // 1 ms beyond the margin of one device period and one loop pass.
    rig.fill = (LossDeadline::kMarginMs + 1) * 48;
    EXPECT_EQ(rig.drain(), "");
    EXPECT_EQ(rig.loss.waitMs(rig.jb, rig.nowMs, rig.fill, 20), 1);
    rig.fill = (LossDeadline::kMarginMs + 13) * 48;
    EXPECT_EQ(rig.loss.waitMs(rig.jb, rig.nowMs, rig.fill, 20), 13);
    rig.fill = LossDeadline::kMarginMs * 48;
    EXPECT_EQ(rig.loss.waitMs(rig.jb, rig.nowMs, rig.fill, 20), 0);
    EXPECT_EQ(rig.drain(), "L 15");
    EXPECT_EQ(rig.loss.counters().lostAtDeadline, 1u);
    EXPECT_EQ(rig.loss.counters().waitedThenPlayed, 0u);

    // The next gap is held again once the concealment has refilled the device.
    rig.fill = 100 * 48;
    EXPECT_EQ(rig.run("18 d 17 d"), "|");
    EXPECT_EQ(rig.run("16 d"), "16 17 18");
    EXPECT_EQ(rig.loss.counters().waitedThenPlayed, 1u);
}

TEST(LossDeadline, ReceiveWaitShortensToTheDeadlineWithoutAFill) {
    Rig rig(LossDecision::Deadline, 4);
    EXPECT_EQ(rig.loss.waitMs(rig.jb, rig.nowMs, -1, 20), 20) << "nothing held";
    rig.run("10 11 12 13 d 15 d");
    EXPECT_EQ(rig.loss.waitMs(rig.jb, rig.nowMs, -1, 20), 20);
    rig.nowMs += 65;
    EXPECT_EQ(rig.loss.waitMs(rig.jb, rig.nowMs, -1, 20), 15);
    rig.nowMs += 15;
    EXPECT_EQ(rig.loss.waitMs(rig.jb, rig.nowMs, -1, 20), 0);
    rig.nowMs += 1000;  // a loop that came back late
    EXPECT_EQ(rig.loss.waitMs(rig.jb, rig.nowMs, -1, 20), 0);
    EXPECT_EQ(rig.drain(), "L 15");
    EXPECT_EQ(rig.loss.waitMs(rig.jb, rig.nowMs, -1, 20), 20);

    Rig immediate(LossDecision::Immediate, 4);
    immediate.run("10 11 12 13 d 15");
    EXPECT_EQ(immediate.loss.waitMs(immediate.jb, immediate.nowMs, -1, 20), 20);
}

TEST(LossDeadline, CountsWaitsAndDeadlineLossesOnlyForHeldGaps) {
    Rig rig(LossDecision::Deadline, 4);
    rig.run("10 11 12 13 d 15 d 14 d 17 d +80 d 18 d");
    EXPECT_EQ(rig.loss.counters().waitedThenPlayed, 1u);
    EXPECT_EQ(rig.loss.counters().lostAtDeadline, 1u);

    Rig immediate(LossDecision::Immediate, 4);
    immediate.run("10 11 12 13 d 15 d 14 d 17 d +80 d 18 d");
    EXPECT_EQ(immediate.loss.counters().waitedThenPlayed, 0u);
    EXPECT_EQ(immediate.loss.counters().lostAtDeadline, 0u);
}

TEST(LossDeadline, AStoppedStreamIsConcealedAtItsDeadlineUpToTheJumpBound) {
    const int64_t atMargin = LossDeadline::kMarginMs * 48;
    Rig rig(LossDecision::Deadline, 4);
    rig.fill = 100 * 48;
    rig.fillGrows = true;
    EXPECT_EQ(rig.run("10 11 12 13 d"), "10 11 12 13");
    // 14 is due 20 ms after 13 played; before that even a low device waits for it.
    rig.fill = atMargin - 48;
    rig.nowMs += 19;
    EXPECT_EQ(rig.drain(), "");
    EXPECT_EQ(rig.loss.waitMs(rig.jb, rig.nowMs, rig.fill, 20), 1);
    rig.nowMs += 1;
    rig.fill = atMargin + 48;
    EXPECT_EQ(rig.drain(), "") << "the device still has more than the margin";
    EXPECT_EQ(rig.loss.waitMs(rig.jb, rig.nowMs, rig.fill, 20), 1);
    // At the margin one block of concealment is due, and it refills the device; but
    // not while datagrams may still be waiting in the socket.
    rig.fill = atMargin;
    rig.loss.noteReceive(true);
    EXPECT_EQ(rig.drain(), "");
    rig.loss.noteReceive(false);
    EXPECT_EQ(rig.drain(), "L");
    EXPECT_EQ(rig.jb.next(), 15u);
    for (int i = 0; i < 4; ++i) {
        rig.fill = atMargin;
        rig.nowMs += 20;
        EXPECT_EQ(rig.drain(), "L");
    }
    // The sender comes back on time, numbered as if it had never stopped: no wait.
    EXPECT_EQ(rig.run("19 d"), "19");
    EXPECT_EQ(rig.loss.counters().lostWhileStopped, 5u);
    EXPECT_EQ(rig.loss.counters().lostAtDeadline, 0u);

    // A sender that stays away is concealed up to the bound, then left silent.
    int concealed = 0;
    for (int i = 0; i < 2 * JitterBuffer::kMaxLossRun; ++i) {
        rig.fill = atMargin;
        rig.nowMs += 20;
        const std::string played = rig.drain();
        concealed += static_cast<int>(std::count(played.begin(), played.end(), 'L'));
    }
    EXPECT_EQ(concealed, JitterBuffer::kMaxLossRun);
    EXPECT_EQ(rig.loss.waitMs(rig.jb, rig.nowMs, 0, 20), 20);
    EXPECT_EQ(rig.loss.report().lostWhileStopped, 5u) << "a stream's end is no loss";
    // Far beyond that, the stream resumes: the jitter buffer's jump.
    rig.fill = 100 * 48;
    EXPECT_EQ(rig.run("500 d"), "500");
    EXPECT_EQ(rig.loss.report().lostWhileStopped, 5u + JitterBuffer::kMaxLossRun);
}

// A device that has run dry (a fresh or reconnected cable) plays silence whatever
// is done, so a packet that the network made a little late is not given up for
// concealment the moment it is due: it gets the target's lateness, 80 ms here.
TEST(LossDeadline, ADryDeviceWaitsForAStoppedStreamsPacketAsLongAsTheTarget) {
    Rig rig(LossDecision::Deadline, 4);
    rig.fill = 100 * 48;
    rig.fillGrows = true;
    EXPECT_EQ(rig.run("10 11 12 13 d"), "10 11 12 13");
    rig.fill = 0;
    rig.fillGrows = false;
    rig.nowMs += 20;
    EXPECT_EQ(rig.drain(), "") << "14 just due";
    EXPECT_EQ(rig.loss.waitMs(rig.jb, rig.nowMs, rig.fill, 100), 80);
    rig.nowMs += 79;
    EXPECT_EQ(rig.drain(), "") << "14 late by 79 ms";
    EXPECT_EQ(rig.run("14 d"), "14");
    rig.nowMs += 20 + 80;
    EXPECT_EQ(rig.drain(), "L") << "15 late by the target";
    EXPECT_EQ(rig.run("16 d"), "16");
    EXPECT_EQ(rig.loss.counters().lostWhileStopped, 1u);
}

TEST(LossDeadline, AStoppedStreamWaitsWithoutAFillOrUnderTheImmediateDecision) {
    Rig noFill(LossDecision::Deadline, 4);
    EXPECT_EQ(noFill.run("10 11 12 13 d +1000 d"), "10 11 12 13|");
    EXPECT_EQ(noFill.run("16 d"), "L L 16") << "the stall's gap was due long ago";

    Rig immediate(LossDecision::Immediate, 4);
    immediate.fill = 0;
    EXPECT_EQ(immediate.run("10 11 12 13 d +1000 d"), "10 11 12 13|");
    EXPECT_EQ(immediate.loss.waitMs(immediate.jb, immediate.nowMs, 0, 20), 20);
}

TEST(LossDeadline, ACallersPopIsCalledOnlyWhenThePopMayGoAhead) {
    JitterBuffer jb;
    LossDeadline loss;
    for (SeqNo s : {10, 11, 12, 13, 15}) jb.push(s, payloadOf(s));
    int calls = 0;
    auto counted = [&](std::vector<uint8_t>& p, bool& l) { return ++calls, jb.pop(p, l); };
    std::vector<uint8_t> payload;
    bool lost = false;
    int popped = 0;
    while (loss.pop(jb, 0, 100 * 48, payload, lost, counted)) ++popped;
    EXPECT_EQ(popped, 4);
    EXPECT_EQ(calls, 4) << "not for the held gap at 14";
    // Given up with nothing buffered is no pop of the buffer's.
    std::vector<uint8_t> rest;
    while (jb.pop(rest, lost)) {}
    EXPECT_TRUE(loss.pop(jb, 1000, 0, payload, lost, counted));
    EXPECT_TRUE(lost);
    EXPECT_EQ(calls, 4);
}

TEST(LossDeadline, AJitterBufferResetEndsAHeldGap) {
    Rig rig(LossDecision::Deadline, 4);
    rig.run("10 11 12 13 d 15 d +70");
    rig.jb.reset();
    // A new stream with its gap at the same number: held from its own first sight.
    EXPECT_EQ(rig.run("10 11 12 13 d 15 d +79 d +1 d"), "10 11 12 13|||L 15");
}

}  // namespace
