/*
 * Pins down the jitter buffer's priming, ordering, loss reports, late and duplicate packets, jumps
 * ahead, sender restarts, size bound and payload reuse. Most tests push payloads that encode their
 * own sequence number, drain until pop returns false, and compare the result with one string such
 * as "10 L 12". The order of pushes and drains is part of each case: a drain that plays nothing
 * can still fix the starting number, and the position reached by earlier pops decides whether a
 * later packet is late, a gap or a restart. No buffer is shared between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "audio/jitter_buffer.h"

namespace {

// drain reads back only the first two bytes, so the numbers it prints are modulo 65536; tests with
// larger numbers choose their payloads separately.
std::vector<uint8_t> payloadOf(SeqNo seq) { return {uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 24)}; }

// Drains the buffer and describes what it played: "10 L 12" is 10, a loss, 12.
std::string drain(JitterBuffer& jb, int limit = 100000) {
    std::string played;
    // Starts non-empty so that a loss on the very first pop shows whether pop clears the payload.
    std::vector<uint8_t> payload{9, 9};
    bool lost = false;
    // The limit is tested before the pop, so a drain that reaches it leaves the next packet in the
    // buffer.
    while (limit-- > 0 && jb.pop(payload, lost)) {
        if (!played.empty()) played += ' ';
        if (lost) {
            EXPECT_TRUE(payload.empty());
            played += 'L';
        } else {
            played += std::to_string(uint32_t(payload[0]) | (uint32_t(payload[1]) << 8));
        }
    }
    return played;
}

JitterBuffer buffer(int target) {
    JitterBuffer jb;
    jb.setTarget(target);
    return jb;
}

TEST(SeqNo, ComparesAcrossTheWrap) {
    EXPECT_TRUE(seqBefore(0xFFFFFFFFu, 0));
    EXPECT_FALSE(seqBefore(0, 0xFFFFFFFFu));
    EXPECT_TRUE(seqBefore(5, 6));
    EXPECT_FALSE(seqBefore(6, 6));
    // The subtraction wraps: 2 - 0xFFFFFFFE is 4 modulo 2^32, so 2 lies four ahead.
    EXPECT_EQ(seqDiff(2, 0xFFFFFFFEu), 4);
    EXPECT_EQ(seqDiff(0x80000000u, 0), INT32_MIN);  // half-way is "before"
}

TEST(JitterBuffer, PrimesUntilTheTargetThenPlaysInOrder) {
    JitterBuffer jb = buffer(4);
    for (SeqNo s : {10, 11, 12}) jb.push(s, payloadOf(s));
    EXPECT_EQ(drain(jb), "");
    jb.push(13, payloadOf(13));
    EXPECT_EQ(drain(jb), "10 11 12 13");
    EXPECT_TRUE(jb.primed());
    // Running dry does not prime again.
    jb.push(14, payloadOf(14));
    EXPECT_EQ(drain(jb), "14");
}

TEST(JitterBuffer, ReportsGapsAsLossesAndDropsLatePackets) {
    JitterBuffer jb = buffer(4);
    // Four packets prime a target of 4 although 11 is absent: packets are counted, not the span of
    // their numbers.
    for (SeqNo s : {10, 12, 13, 14}) jb.push(s, payloadOf(s));
    EXPECT_EQ(drain(jb), "10 L 12 13 14");
    // Playout has reached 15, so 11 is four behind and is dropped on push instead of being stored.
    jb.push(11, payloadOf(11));
    EXPECT_EQ(jb.size(), 0u);
    EXPECT_EQ(drain(jb), "");
}

TEST(JitterBuffer, EstablishesTheStartAcrossTheWrap) {
    JitterBuffer jb = buffer(3);
    // The start is the earliest number in wrapped order, here the one pushed last, and neither the
    // smallest value nor the first arrival.
    for (SeqNo s : {0u, 1u, 0xFFFFFFFFu}) jb.push(s, payloadOf(s));
    std::vector<uint8_t> p;
    bool lost;
    ASSERT_TRUE(jb.pop(p, lost));
    EXPECT_EQ(p, payloadOf(0xFFFFFFFFu));
    EXPECT_EQ(drain(jb), "0 1");
}

TEST(JitterBuffer, DuplicateKeepsTheFirstPayload) {
    JitterBuffer jb = buffer(1);
    jb.push(5, {1});
    jb.push(5, {2});
    std::vector<uint8_t> p;
    bool lost;
    ASSERT_TRUE(jb.pop(p, lost));
    EXPECT_EQ(p, std::vector<uint8_t>{1});
}

TEST(JitterBuffer, EarlierPacketAfterTheFirstPopIsLateEvenBeforePlayout) {
    JitterBuffer jb = buffer(4);
    jb.push(11, payloadOf(11));
    EXPECT_EQ(drain(jb), "");  // establishes next = 11
    jb.push(10, payloadOf(10));
    EXPECT_EQ(jb.size(), 1u);
}

TEST(JitterBuffer, NewTargetWaitsForTheNextReset) {
    JitterBuffer jb = buffer(2);
    for (SeqNo s : {1, 2}) jb.push(s, payloadOf(s));
    EXPECT_EQ(drain(jb), "1 2");
    jb.setTarget(8);
    // One packet is enough here because the buffer is still primed under the old target of 2.
    jb.push(3, payloadOf(3));
    EXPECT_EQ(drain(jb), "3");
    jb.reset();
    EXPECT_EQ(jb.target(), 8);
    // Seven packets, one short of the new target; the eighth, 27, starts playout.
    for (SeqNo s = 20; s < 27; ++s) jb.push(s, payloadOf(s));
    EXPECT_EQ(drain(jb), "");
    jb.push(27, payloadOf(27));
    EXPECT_EQ(drain(jb), "20 21 22 23 24 25 26 27");
}

TEST(JitterBuffer, OrdinaryLatenessIsDiscarded) {
    // Anything up to the restart threshold behind next is just late.
    JitterBuffer jb = buffer(1);
    // Playing 1000 moves next to 1001, so the pushes below are between 2 and 50 behind. There are
    // twenty of them, more than a restart run needs, which shows that lateness within the
    // threshold never counts towards one.
    jb.push(1000, payloadOf(1000));
    EXPECT_EQ(drain(jb), "1000");
    for (SeqNo s = 990; s < 1000; ++s) jb.push(s, payloadOf(s));
    for (SeqNo s = 951; s < 961; ++s) jb.push(s, payloadOf(s));
    EXPECT_EQ(jb.size(), 0u);
    EXPECT_EQ(drain(jb), "");
}

TEST(JitterBuffer, GapOfUpToOneSecondIsConcealedPacketByPacket) {
    JitterBuffer jb = buffer(1);
    jb.push(100, payloadOf(100));
    EXPECT_EQ(drain(jb), "100");
    jb.push(151, payloadOf(151));  // 50 missing numbers: 101..150
    const std::string played = drain(jb);
    EXPECT_EQ(std::count(played.begin(), played.end(), 'L'), 50);
    EXPECT_EQ(played.substr(played.size() - 3), "151");
}

TEST(JitterBuffer, LongerJumpAheadResynchronisesWithoutAFloodOfLosses) {
    // With next at 101, 152 is 51 ahead, the smallest jump that is no longer concealed. The last
    // value is still ahead in signed distance, just short of half the number range.
    const SeqNo jumps[] = {152, 100 + 100000, 100 + 0x7FFFFF00u};
    for (SeqNo target : jumps) {
        SCOPED_TRACE(target);
        JitterBuffer jb = buffer(1);
        jb.push(100, payloadOf(100));
        EXPECT_EQ(drain(jb), "100");
        jb.push(target, payloadOf(7));
        jb.push(target + 2, payloadOf(9));
        // The limit keeps a failing run short, since concealing the largest jump would take about
        // two billion pops. Only target + 1 is a loss.
        EXPECT_EQ(drain(jb, 1000), "7 L 9");
        EXPECT_EQ(jb.next(), target + 3);
    }
}

TEST(JitterBuffer, JumpAheadDuringAGapStillPlaysWhatCameFirst) {
    JitterBuffer jb = buffer(1);
    jb.push(1, payloadOf(1));
    EXPECT_EQ(drain(jb), "1");
    jb.push(3, payloadOf(3));
    jb.push(5000, payloadOf(5000 & 0xFFFF));
    // The jump is judged when playout reaches it: 2 is an ordinary loss, 3 plays, and only then
    // does 5000 resynchronise from 4.
    EXPECT_EQ(drain(jb), "L 3 5000");
}

// A flood while a gap is held for (the loss deadline holds the pops back) must not
// grow the buffer without bound. Past it the farthest ahead go, so what playout
// reaches first stays, the missing packet included when it comes.
TEST(JitterBuffer, HoldsAtMostItsBoundKeepingThePacketsNearestPlayout) {
    JitterBuffer jb = buffer(1);
    jb.push(10, payloadOf(10));
    EXPECT_EQ(drain(jb), "10");
    const SeqNo bound = JitterBuffer::kMaxPackets;
    // With 11 missing nothing is popped, so these pushes pile up; the first third fills the buffer
    // and the rest are refused.
    for (SeqNo s = 12; s < 12 + 3 * bound; ++s) jb.push(s, payloadOf(s));
    EXPECT_EQ(jb.size(), bound) << "the later pushes lay beyond everything held";
    EXPECT_NE(jb.find(12 + bound - 1), nullptr);
    jb.push(12 + bound - 1, payloadOf(1));  // a duplicate of the farthest
    EXPECT_EQ(jb.find(12 + bound - 1)->at(0), uint8_t(12 + bound - 1)) << "the first payload stays";
    jb.push(11, payloadOf(11));
    EXPECT_EQ(jb.size(), bound);
    EXPECT_EQ(jb.find(12 + bound - 1), nullptr) << "the farthest made room";
    std::string want = "11";
    // Stops one short of the farthest packet, which was evicted for 11, so exactly bound packets
    // play.
    for (SeqNo s = 12; s < 12 + bound - 1; ++s) want += " " + std::to_string(s);
    EXPECT_EQ(drain(jb), want);
}

TEST(JitterBuffer, SenderRestartingLowerIsFollowedAfterARun) {
    JitterBuffer jb = buffer(1);
    for (SeqNo s = 5000; s < 5010; ++s) jb.push(s, payloadOf(s));
    EXPECT_EQ(drain(jb).size() > 0, true);
    // The sender restarts at 0: nine pushes are held back, the tenth follows them.
    for (SeqNo s = 0; s < JitterBuffer::kRestartRun - 1; ++s) {
        jb.push(s, payloadOf(s));
        // Draining between pushes shows that an empty pop does not break the run. The held packets
        // are kept, as all ten play once the last arrives.
        EXPECT_EQ(drain(jb), "");
    }
    jb.push(JitterBuffer::kRestartRun - 1, payloadOf(JitterBuffer::kRestartRun - 1));
    EXPECT_EQ(drain(jb), "0 1 2 3 4 5 6 7 8 9");
    jb.push(10, payloadOf(10));
    EXPECT_EQ(drain(jb), "10");
}

TEST(JitterBuffer, RestartRunIsBrokenByThePreviousNumbering) {
    JitterBuffer jb = buffer(1);
    jb.push(5000, payloadOf(5000));
    EXPECT_EQ(drain(jb), "5000");
    for (SeqNo s = 0; s < 9; ++s) jb.push(s, payloadOf(s));
    jb.push(5001, payloadOf(5001));  // the old sender is still there
    // The run starts over after 5001, so 9 is the first of a new one and not the tenth of the old.
    jb.push(9, payloadOf(9));
    EXPECT_EQ(drain(jb), "5001");
}

// In steady state a packet reaches the decoder without a heap allocation: the
// copying push fills a buffer that an earlier pop handed back.
TEST(JitterBuffer, PayloadBuffersAreReusedInSteadyState) {
    JitterBuffer jb = buffer(1);
    std::vector<uint8_t> payload;
    // Gives the caller's vector storage of its own, so it can join the cycle of buffers from the
    // first pop.
    payload.reserve(64);
    bool lost = false;
    std::vector<const uint8_t*> seen;
    for (SeqNo s = 0; s < 100; ++s) {
        const std::vector<uint8_t> bytes = payloadOf(s);
        jb.push(s, bytes.data(), bytes.size());
        ASSERT_TRUE(jb.pop(payload, lost));
        ASSERT_FALSE(lost);
        ASSERT_EQ(payload, bytes);
        if (std::find(seen.begin(), seen.end(), payload.data()) == seen.end()) seen.push_back(payload.data());
    }
    EXPECT_LE(seen.size(), 2u) << "the buffers cycle instead of being allocated per packet";
    // Out of order, with a duplicate and a late packet, the copies stay intact.
    for (SeqNo s : {102, 101, 102, 100, 103}) {
        const std::vector<uint8_t> bytes = payloadOf(s);
        jb.push(s, bytes.data(), bytes.size());
    }
    EXPECT_EQ(drain(jb), "100 101 102 103");
    // The temporary vector dies at the end of this statement, so the pointer is valid only during
    // the call. 99 is five behind next, 104, and is dropped as late.
    jb.push(99, payloadOf(99).data(), 3);
    EXPECT_EQ(drain(jb), "");
}

TEST(JitterBuffer, ResetForgetsEverythingButTheTarget) {
    JitterBuffer jb = buffer(2);
    for (SeqNo s : {1, 2, 3}) jb.push(s, payloadOf(s));
    EXPECT_EQ(drain(jb), "1 2 3");
    jb.push(9, payloadOf(9));
    jb.reset();
    EXPECT_EQ(jb.size(), 0u);
    EXPECT_FALSE(jb.primed());
    EXPECT_EQ(jb.next(), 0u);
    // Next was 4 before the reset, which would have made 2 and 3 late. Two packets suffice to
    // prime because the target of 2 survived.
    jb.push(2, payloadOf(2));  // no longer late after the reset
    jb.push(3, payloadOf(3));
    EXPECT_EQ(drain(jb), "2 3");
}

}  // namespace
