// The engine playing into a real cable: a private PulseAudio server (started by
// scripts/test-audio-server.sh) with the null sink "CABLE Input (test)" and decoys
// "Speakers" and "cable input". Natively the engine's own libpulse sink plays into
// it; the Windows build plays through Wine's WASAPI on the same server. What reached
// the cable is recorded from its monitor.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "process/process_env.h"
#include "process/test_cable.h"
#include "support/opus_stream.h"
#include "support/test_audio.h"

using namespace std::chrono_literals;

namespace {

// The engine's own lines around the sink's, without a PIN: the first pass pairs.
const std::string kStartup =
    "[engine] UDP audio listening on port 47810\n[engine] Control server listening on port 47811\n" + kEngineReady +
    "[engine] Client connected and authenticated, resetting jitter buffer\n";
const std::string kShutdown = "[engine] Shutting down.\n";

// The backend the engine connects with: the first of its build's list.
std::string backend() {
    static const std::string name = [] {
        ChildProcess list;
        if (!list.start(processEnv().command("wv-sink-list")) || list.wait(20s) != 0) return std::string("?");
        // A Windows program's text-mode stdout ends its lines with "\r\n".
        return list.out().substr(0, list.out().find_first_of("\r\n"));
    }();
    return name;
}

std::string connectedLines() {
    return "[engine] " + backend() + " sink connected to CABLE Input (19200 frames @ 48000 Hz)\n[engine] " + backend() +
           " sink ready ??audio routing to CABLE Input\n";
}

// Sends `count` packets of the test tone in real time, one every 20 ms, as a
// sender would; `stop` ends it early. With `jitter`, each packet leaves up to that
// much late (a fixed spread, so runs repeat), as over a real network.
void streamTone(int count, const std::atomic<bool>* stop = nullptr,
                std::chrono::microseconds jitter = std::chrono::microseconds::zero()) {
    const auto packets = encodeOpus(makeTone(count * 960));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count && !(stop && stop->load()); ++i) {
        const auto late = jitter.count() > 0 ? std::chrono::microseconds((i * 7919) % jitter.count()) : jitter;
        std::this_thread::sleep_until(start + i * 20ms + late);
        sendDatagrams({makeDatagram(static_cast<SeqNo>(5000 + i), packets[i])}, kEnginePort, 0ms);
    }
}

// The span [first, last] of frames louder than the noise floor, or {0, 0}.
std::pair<size_t, size_t> audibleSpan(const Recording& r) {
    size_t first = r.frames(), last = 0;
    for (size_t i = 0; i < r.frames(); ++i) {
        if (std::fabs(r.at(i, 0)) > 0.05f || std::fabs(r.at(i, 1)) > 0.05f) {
            first = std::min(first, i);
            last = i;
        }
    }
    return first < r.frames() ? std::make_pair(first, last) : std::make_pair(size_t{0}, size_t{0});
}

// Longest run of frames where both channels are silent, within [from, to).
size_t longestSilence(const Recording& r, size_t from, size_t to) {
    size_t longest = 0, run = 0;
    for (size_t i = from; i < to; ++i) {
        const bool silent = std::fabs(r.at(i, 0)) < 0.01f && std::fabs(r.at(i, 1)) < 0.01f;
        run = silent ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

class CableProcess : public EngineTest {
protected:
    void SetUp() override {
        if (!cable.available()) GTEST_SKIP() << kNoTestAudioServer;
        EngineTest::SetUp();
    }
    void TearDown() override {
        if (cableDown) audio("cable-up");
        EngineTest::TearDown();
    }

    void audio(const std::string& action) {
        const std::string command = "bash " WRENVOX_SOURCE_DIR "/scripts/test-audio-server.sh " + action + " '" +
                                    cable.dir() + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        if (action == "cable-down") cableDown = true;
        if (action == "cable-up") cableDown = false;
    }

    TestCable cable;
    bool cableDown = false;
};

TEST_F(CableProcess, ToneReachesTheCableWholeAtItsPitchAndLevel) {
    cable.startRecording();
    startEngine({}, cable.env());

    const int packets = 100;  // 2 s
    streamTone(packets);
    std::this_thread::sleep_for(700ms);  // the device buffer plays out
    const Recording rec = cable.stopRecording();
    endEngine();
    EXPECT_EQ(engine.out(), connectedLines() + kStartup + kShutdown);
    EXPECT_EQ(engine.err(), "");

    const auto [first, last] = audibleSpan(rec);
    ASSERT_GT(last, first) << "nothing audible on the cable's monitor (" << rec.frames() << " frames recorded)";
    // Every block arrived, the last one too: the tone lasts as long as it was sent
    // (less the encoder's fade-in at the start, a few hundred frames).
    EXPECT_GE(last - first, size_t{(packets - 1) * 960});
    // After the end the engine may go on concealing, as for a stream that stopped,
    // up to its bound of 50 packets: a fading tail, judged no further.
    EXPECT_LE(last - first, size_t{(packets + 1 + 50) * 960});
    const size_t from = first + 960, to = std::min(last, first + size_t{(packets - 1) * 960});
    // Natively no gap at all. Wine renders into the server from a timer thread of
    // its own with a 10 ms period; on a loaded machine that thread has been seen to
    // miss part of one period (119 frames), which is Wine's, not the engine's.
    const size_t gapAllowed = processEnv().windows() ? 480 : 10;
    EXPECT_LT(longestSilence(rec, from, to), gapAllowed) << "a gap in the recording";
    EXPECT_NEAR(frequency(rec.channel(0), from, to), 440.0, 2.0);
    EXPECT_NEAR(frequency(rec.channel(1), from, to), 660.0, 2.0);
    const double sourceRms = 0.5 / std::sqrt(2.0);
    EXPECT_NEAR(20 * std::log10(rms(rec.channel(0), from, to) / sourceRms), 0.0, 1.0);
    EXPECT_NEAR(20 * std::log10(rms(rec.channel(1), from, to) / sourceRms), 0.0, 1.0);
}

TEST_F(CableProcess, WithoutTheCableTheEngineWarnsAndFeedsTheRing) {
    audio("cable-down");  // the decoys stay: neither may be taken for the cable
    startEngine({}, cable.env());
    streamTone(10);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(dumpRing().writeIndex, 10u * 960);
    endEngine();
    EXPECT_EQ(engine.out(), kStartup + kShutdown);
    if (processEnv().windows()) {
        EXPECT_EQ(engine.err(),
                  "[engine] VB-Cable not found ??render to CABLE Input unavailable\n"
                  "[engine] WARN: VB-Cable not found ??install from https://vb-audio.com/Cable/; level meter only\n");
    } else {
        EXPECT_EQ(engine.err(),
                  "[engine] CABLE Input sink not found in PulseAudio ??render to CABLE Input unavailable\n"
                  "[engine] WARN: CABLE Input sink not found ??level meter only; create the cable with: pactl "
                  "load-module module-null-sink sink_name=cable_input rate=48000 format=float32le channels=2 "
                  "\"sink_properties='device.description=\\\"CABLE Input\\\"'\"\n");
    }
}

TEST_F(CableProcess, CableUnloadedMidStreamIsWarnedOnceAndReconnected) {
    startEngine({}, cable.env());
    std::atomic<bool> stop{false};
    const int packets = 500;  // 10 s at most
    // The network's jitter matters here: the cable comes back empty, and the packet
    // due then must not be given up for being a few ms late.
    std::thread sender([&] { streamTone(packets, &stop, 3ms); });

    std::this_thread::sleep_for(1s);
    audio("cable-down");
    const std::string lost = "[engine] WARN: " + backend() +
                             " sink lost CABLE Input ??level meter only until it is back\n";
    EXPECT_TRUE(engine.waitForOutput(lost, 5s, true)) << engine.err();
    // The ring goes on while the cable is away.
    const uint64_t before = dumpRing().writeIndex;
    std::this_thread::sleep_for(1500ms);
    const uint64_t during = dumpRing().writeIndex;
    EXPECT_GE(during, before + 50 * 960);

    audio("cable-up");
    const std::string back = "[engine] " + backend() + " sink reconnected to CABLE Input (19200 frames @ 48000 Hz)\n";
    EXPECT_TRUE(engine.waitForOutput(back, 5s)) << engine.out();
    // The stream plays into the cable again.
    cable.startRecording();
    std::this_thread::sleep_for(1s);
    const Recording rec = cable.stopRecording();
    stop = true;
    sender.join();

    endEngine();
    EXPECT_EQ(engine.err(), lost) << "warned once, nothing else";
    EXPECT_EQ(engine.out(), connectedLines() + kStartup + back + kShutdown);
    const auto [first, last] = audibleSpan(rec);
    ASSERT_GT(last, first) << "nothing audible after the reconnect";
    EXPECT_GT(rms(rec.channel(0), first, last), 0.2);
    // Wine's new stream on a null sink that has just been loaded runs short of data
    // for a while (a Wine quirk, see the test audio server), so only natively is the
    // pitch checked right after the reconnect.
    if (!processEnv().windows()) {
        EXPECT_NEAR(frequency(rec.channel(0), first, last), 440.0, 2.0);
    }
}

// Natively the stream asks the server for its own latency, so a recorder on the
// monitor gets every block whatever latency it asks for; at parec's default of two
// seconds the null sink used to render that far ahead and record silence. Under
// Wine the stream is Wine's, so only the native build is asked this.
TEST_F(CableProcess, RecordersAtTenMillisecondsAndAtTheDefaultLatencyGetTheWholeStream) {
    if (processEnv().windows()) GTEST_SKIP() << "the stream's latency is Wine's own";
    startEngine({}, cable.env());
    for (const int latencyMs : {0, 10}) {
        SCOPED_TRACE(latencyMs ? "a recorder at 10 ms" : "a recorder at the default latency");
        cable.startRecording(latencyMs);
        std::this_thread::sleep_for(1s);  // a recorder at two seconds takes a while to start
        const int packets = 150;          // 3 s
        streamTone(packets);
        // A recorder at two seconds hands over its audio in big pieces.
        std::this_thread::sleep_for(latencyMs ? 700ms : 3000ms);
        const Recording rec = cable.stopRecording();
        const auto [first, last] = audibleSpan(rec);
        ASSERT_GT(last, first) << "nothing audible (" << rec.frames() << " frames recorded)";
        EXPECT_GE(last - first, size_t{(packets - 1) * 960});
        // The end may be followed by up to 50 blocks of fading concealment, as a
        // stream that stopped is.
        EXPECT_LE(last - first, size_t{(packets + 1 + 50) * 960});
        const size_t to = std::min(last, first + size_t{(packets - 1) * 960});
        EXPECT_LT(longestSilence(rec, first + 960, to), 10u) << "a gap in the recording";
        EXPECT_NEAR(frequency(rec.channel(0), first + 960, to), 440.0, 2.0);
        std::this_thread::sleep_for(500ms);  // the device buffer empties between the runs
    }
    endEngine();
    EXPECT_EQ(engine.err(), "");
}

}  // namespace
