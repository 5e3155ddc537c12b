// Packets that are late, overtaken, lost or rebuilt, through the real engine: into
// the ring without a cable, and through the whole chain (the sender with its
// simulated network, the engine, the test audio server's cable, a recording of the
// cable's monitor).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <thread>

#include "audio/opus_dec.h"
#include "audio/opus_fec.h"
#include "process/process_env.h"
#include "process/test_cable.h"
#include "support/opus_stream.h"
#include "support/test_audio.h"

using namespace std::chrono_literals;

namespace {

// The engine's account of its losses at shutdown; all zero when it printed none.
struct Losses {
    unsigned long long waited = 0, atDeadline = 0, stopped = 0, fec = 0, concealed = 0;
    bool operator==(const Losses&) const = default;
};

Losses lossesOf(const std::string& out) {
    Losses l;
    const auto at = out.find("[engine] Losses: ");
    if (at != std::string::npos) {
        std::sscanf(out.c_str() + at,
                    "[engine] Losses: %llu waited for and played, %llu lost at the deadline, %llu lost while the "
                    "stream stopped, %llu recovered by FEC, %llu concealed",
                    &l.waited, &l.atDeadline, &l.stopped, &l.fec, &l.concealed);
    }
    return l;
}

std::ostream& operator<<(std::ostream& os, const Losses& l) {
    return os << l.waited << " waited, " << l.atDeadline << " at the deadline, " << l.stopped << " while stopped, "
              << l.fec << " by FEC, " << l.concealed << " concealed";
}

double worstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, double{std::fabs(a[i] - b[i])});
    return worst;
}

// Native decodes match bit for bit; the Windows libopus is another build of the
// same source whose float kernels may round differently.
double decodeTolerance() { return processEnv().windows() ? 1e-3 : 0.0; }

class LossProcess : public EngineTest {
protected:
    Losses stopEngine() {
        endEngine();
        return lossesOf(engine.out());
    }
};

TEST_F(LossProcess, AnOvertakenPacketPlaysUnderTheDeadlineAndIsConcealedUnderImmediate) {
    const int count = 30;
    const auto packets = encodeOpus(makeTone(count * 960));
    // 7 arrives after 8 and 9, 10 ms late: long before the device would need it.
    std::vector<std::vector<uint8_t>> datagrams;
    for (int i : {0, 1, 2, 3, 4, 5, 6, 8, 9, 7}) datagrams.push_back(makeDatagram(3000 + i, packets[i]));
    for (int i = 10; i < count; ++i) datagrams.push_back(makeDatagram(3000 + i, packets[i]));

    struct Case {
        std::vector<std::string> args;
        bool sevenLost;
        Losses losses;
    } const cases[] = {
        {{}, false, {1, 0, 0, 0, 0}},
        {{"--loss-decision", "deadline"}, false, {1, 0, 0, 0, 0}},
        {{"--loss-decision", "immediate"}, true, {0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[1]);
        removeStaleRing();
        startEngine(c.args, noCableEnv());
        sendDatagrams(datagrams, kEnginePort, 5ms);
        const RingSnapshot snap = waitForRing(count * 960);
        ASSERT_TRUE(snap.ok);
        EXPECT_EQ(snap.writeIndex, uint64_t{count * 960});
        std::vector<bool> lost(count, false);
        lost[7] = c.sevenLost;
        const std::vector<float> reference = referenceDecode(packets, lost);
        ASSERT_EQ(snap.frames.size(), reference.size());
        EXPECT_LE(worstDifference(snap.frames, reference), decodeTolerance());
        EXPECT_EQ(stopEngine(), c.losses);
        EXPECT_EQ(engine.err(), noCableStderr());
    }
}

TEST_F(LossProcess, LostPacketsAreRebuiltFromTheNextPacketsFec) {
    // A speech bitrate with FEC on, as wrenvox-send --bitrate 24000 --fec 10 sends.
    const int count = 40;
    const auto packets = encodeOpus(makeTone(count * 960, 0.3f), 960, 24000, 10);
    const int lostAt[] = {10, 25};
    std::vector<bool> lost(count, false);
    for (int i : lostAt) {
        lost[i] = true;
        ASSERT_TRUE(opusPacketCarriesFec(packets[i + 1].data(), static_cast<int32_t>(packets[i + 1].size())));
    }
    std::vector<std::vector<uint8_t>> datagrams;
    for (int i = 0; i < count; ++i) {
        if (!lost[i]) datagrams.push_back(makeDatagram(9000 + i, packets[i]));
    }
    startEngine({}, noCableEnv());
    sendDatagrams(datagrams);
    const RingSnapshot snap = waitForRing(count * 960);
    ASSERT_TRUE(snap.ok);
    EXPECT_EQ(snap.writeIndex, uint64_t{count * 960});

    // What libopus makes of the stream when each lost packet is decoded from the
    // FEC data of the one after it.
    OpusDec dec;
    ASSERT_TRUE(dec.init(48000, 2));
    std::vector<float> reference, block(960 * 2);
    for (int i = 0; i < count; ++i) {
        const auto& from = lost[i] ? packets[i + 1] : packets[i];
        const int32_t len = static_cast<int32_t>(from.size());
        ASSERT_EQ(lost[i] ? dec.decodeFec(from.data(), len, block.data(), 960)
                          : dec.decode(from.data(), len, block.data(), 960),
                  960);
        reference.insert(reference.end(), block.begin(), block.end());
    }
    ASSERT_EQ(snap.frames.size(), reference.size());
    EXPECT_LE(worstDifference(snap.frames, reference), decodeTolerance());
    const std::vector<float> concealed = referenceDecode(packets, lost);
    EXPECT_GT(worstDifference(snap.frames, concealed), 0.01) << "the lost packets were concealed";
    EXPECT_EQ(stopEngine(), (Losses{0, 2, 0, 2, 0}));
}

TEST_F(LossProcess, AnUnknownLossDecisionEndsStartUp) {
    ASSERT_TRUE(engine.start(processEnv().command("wrenvox-engine", {"--loss-decision", "later"}), noCableEnv()));
    EXPECT_EQ(engine.wait(30s), 1);
    EXPECT_EQ(engine.err(), "[engine] ERROR: --loss-decision must be immediate or deadline, not \"later\"\n");
    EXPECT_EQ(engine.out(), "");
}

// How a recorded 440 Hz tone came through: 10 ms windows whose content is no longer
// the tone at its level (a concealment's phase jump or fade, a gap, a click).
struct ToneCheck {
    int windows = 0;
    int distorted = 0;
};

// From its first loud frame, skipping warmUpSeconds and stopping short of the
// sent duration's end (where the concealment of the stream's end takes over).
ToneCheck checkTone(const Recording& r, double warmUpSeconds, double sentSeconds) {
    ToneCheck check;
    size_t first = r.frames();
    for (size_t i = 0; i < r.frames() && first == r.frames(); ++i) {
        if (std::fabs(r.left(i)) > 0.05f) first = i;
    }
    if (first == r.frames()) return check;
    const size_t last = std::min(r.frames(), first + static_cast<size_t>((sentSeconds - 0.1) * 48000));
    const size_t window = 480;
    std::vector<double> amplitude, residual;
    for (size_t at = first + static_cast<size_t>(warmUpSeconds * 48000); at + window < last; at += window) {
        // Least squares of a sin + b cos over the window (its phase is free), at the
        // tone's pitch give or take the 1 % by which the playout may steer it.
        double best = 1.0, bestAmplitude = 0;
        for (double hz = 436.0; hz <= 444.0; hz += 2.0) {
            const double w = 2 * std::numbers::pi * hz / 48000.0;
            double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, xx = 0;
            for (size_t i = at; i < at + window; ++i) {
                const double s = std::sin(w * double(i)), c = std::cos(w * double(i)), x = r.left(i);
                ss += s * s, cc += c * c, sc += s * c, xs += x * s, xc += x * c, xx += x * x;
            }
            const double det = ss * cc - sc * sc;
            const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
            double err = 0;
            for (size_t i = at; i < at + window; ++i) {
                const double d = r.left(i) - a * std::sin(w * double(i)) - b * std::cos(w * double(i));
                err += d * d;
            }
            const double ratio = xx > 0 ? err / xx : 1.0;
            if (ratio < best) best = ratio, bestAmplitude = std::sqrt(a * a + b * b);
        }
        amplitude.push_back(bestAmplitude);
        residual.push_back(best);
    }
    if (amplitude.empty()) return check;
    std::vector<double> sorted = amplitude;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (size_t k = 0; k < amplitude.size(); ++k) {
        ++check.windows;
        const bool offLevel = std::fabs(20 * std::log10(std::max(amplitude[k], 1e-9) / median)) > 1.5;
        check.distorted += offLevel || residual[k] > 0.01;
    }
    return check;
}

// The sender with its simulated network, through the engine into the cable.
class CableLoss : public LossProcess {
protected:
    void SetUp() override {
        if (!cable.available()) GTEST_SKIP() << kNoTestAudioServer;
        LossProcess::SetUp();
    }

    // Seconds of tone per run: short in CI, longer for a measurement.
    static int seconds() {
        const char* s = std::getenv("WRENVOX_LOSS_SECONDS");
        return s ? std::max(3, std::atoi(s)) : 8;
    }

    struct Result {
        Losses losses;
        ToneCheck tone;
    };

    // One run: the engine with `engineArgs`, the sender's tone at `mode` with each
    // packet delayed independently by up to jitterMs (so they overtake each other).
    Result run(const std::vector<std::string>& engineArgs, int mode, int jitterMs) {
        cable.startRecording();
        startEngine(engineArgs, cable.env());
        ChildProcess send;
        EXPECT_TRUE(
            send.start(processEnv().command(
                           "wrenvox-send", {"--tone", "440", "--seconds", std::to_string(seconds()), "--mode",
                                            std::to_string(mode), "--jitter", std::to_string(jitterMs), "--seed", "7"}),
                       cable.env()));
        EXPECT_EQ(send.wait(std::chrono::seconds(seconds() + 30)), 0) << send.out() << send.err();
        std::this_thread::sleep_for(700ms);  // the device buffer plays out
        const Recording rec = cable.stopRecording();
        Result result;
        result.losses = stopEngine();
        result.tone = checkTone(rec, 1.0, seconds());
        std::printf("[ figures  ] %s mode %d, --jitter %d, %d s: %s; %d of %d windows of 10 ms distorted\n",
                    engineArgs.empty() ? "deadline" : engineArgs[1].c_str(), mode, jitterMs, seconds(),
                    ::testing::PrintToString(result.losses).c_str(), result.tone.distorted, result.tone.windows);
        return result;
    }

    TestCable cable;
};

// Once the sender has finished, the engine may conceal its silence as a stopped
// stream's, but that run, followed by nothing, is the stream's end and no loss.
// Wine's audio path into the cable has shown a window or two off the tone in a run
// with nothing concealed (the immediate decision's run shows some 26).
int distortionAllowed() { return processEnv().windows() ? 3 : 0; }

void expectNothingConcealed(const Losses& l) {
    EXPECT_EQ(l.atDeadline, 0u);
    EXPECT_EQ(l.stopped, 0u);
    EXPECT_EQ(l.concealed, 0u);
}

TEST_F(CableLoss, NoPacketAtMost40msLateIsConcealedAtMode1) {
    const Result deadline = run({}, 1, 40);
    EXPECT_GT(deadline.losses.waited, 0u) << "no packet was overtaken: the test shows nothing";
    expectNothingConcealed(deadline.losses);
    EXPECT_GT(deadline.tone.windows, (seconds() - 2) * 90);
    EXPECT_LE(deadline.tone.distorted, distortionAllowed());

    // The same network with the old rule: every overtaken packet is concealed.
    const Result immediate = run({"--loss-decision", "immediate"}, 1, 40);
    EXPECT_GT(immediate.losses.concealed, 0u);
    EXPECT_GT(immediate.tone.distorted, 0);
}

TEST_F(CableLoss, Jitter80msPlaysCleanAtMode2) {
    run({}, 1, 80);  // some losses expected: reported, not judged
    const Result mode2 = run({}, 2, 80);
    EXPECT_GT(mode2.losses.waited, 0u);
    // Clean when measured alone; a machine loaded with other tests' audio servers
    // has been seen to cost one packet in 400 here.
    EXPECT_EQ(mode2.losses.stopped, 0u);
    EXPECT_LE(mode2.losses.atDeadline, 1u);
    EXPECT_LE(mode2.losses.concealed, 1u);
    EXPECT_LE(mode2.tone.distorted, 3 + distortionAllowed());
}

TEST_F(CableLoss, ASenderThatStopsFor500msIsConcealedOnTime) {
    // 1 s of 440 Hz, 500 ms in which the sender sends nothing (its numbering runs
    // on, as a stalled link's does), then 1 s of 880 Hz, which the concealment of
    // the first tone cannot be mistaken for.
    const int before = 50, gap = 25, after = 50;
    const int total = before + gap + after;
    std::vector<float> pcm(size_t{total} * 960 * 2);
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        const double hz = i < size_t{before + gap} * 960 ? 440.0 : 880.0;
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<float>(0.5 *
                                                         std::sin(2 * std::numbers::pi * hz * double(i) / 48000.0));
    }
    const auto packets = encodeOpus(pcm);
    cable.startRecording();
    startEngine({}, cable.env());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < total; ++i) {
        if (i >= before && i < before + gap) continue;
        std::this_thread::sleep_until(start + i * 20ms);
        sendDatagrams({makeDatagram(static_cast<SeqNo>(100 + i), packets[i])}, kEnginePort, 0ms);
    }
    std::this_thread::sleep_for(700ms);
    const Recording rec = cable.stopRecording();
    const Losses losses = stopEngine();
    // Each missing number concealed once: while the sender was away when the engine
    // knows the cable's fill, otherwise when the stream came back.
    EXPECT_EQ(losses.concealed, uint64_t{gap});
    EXPECT_EQ(losses.atDeadline + losses.stopped, uint64_t{gap});

    // The first loud frame, and the first 20 ms of the second tone after it.
    size_t first = rec.frames();
    for (size_t i = 0; i < rec.frames() && first == rec.frames(); ++i) {
        if (std::fabs(rec.left(i)) > 0.05f) first = i;
    }
    ASSERT_LT(first, rec.frames()) << "nothing audible recorded";
    size_t resumed = rec.frames();
    for (size_t at = first + before * 960; at + 960 < rec.frames() && resumed == rec.frames(); at += 48) {
        if (risingZeroCrossings(rec.channel(0), at, at + 960).size() >= 16) resumed = at;
    }
    ASSERT_LT(resumed, rec.frames()) << "the second tone never played";
    const double lateMs = (double(resumed - first) - double((before + gap) * 960)) / 48.0;
    std::printf(
        "[ figures  ] a 500 ms stop: %s; the audio after it played %.0f ms later than the audio "
        "before it\n",
        ::testing::PrintToString(losses).c_str(), lateMs);
    // Kept fed through the stop, the device's fill was never more than the margin
    // off: the audio after it is as late as before (plus the network's jitter).
    if (losses.stopped > 0) {
        EXPECT_LT(std::fabs(lateMs), 50.0);
    }
}

}  // namespace
