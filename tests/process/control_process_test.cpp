// The engine's control port driven from outside: pairing with and without a PIN,
// the pairing-edge line and jitter reset, audio gated on a paired client (and
// with a PIN on its address), mode lines, refused hellos and their report, the audio source latch, the PIN from
// the environment, --help, a taken control port and peers that vanish.

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "net/socket_ops.h"
#include "output/wv_ring.h"
#include "process/process_env.h"
#include "support/loopback_client.h"
#include "support/opus_stream.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// These console lines are compared in full and joined in the order the engine prints them, so a
// change of wording or order there must be made here too.
const std::string kUdpLine = "[engine] UDP audio listening on port 47810\n";
const std::string kPinLine = "[engine] PIN pairing enabled\n";
const std::string kControlLine = "[engine] Control server listening on port 47811\n";
const std::string kPaired = "[engine] Client connected and authenticated, resetting jitter buffer\n";
const std::string kShutdown = "[engine] Shutting down.\n";
const std::string kOk = "{\"t\":\"hello_ok\"}\n";
const std::string kErr = "{\"t\":\"hello_err\"}\n";
const std::string kPing = "{\"t\":\"ping\"}";

constexpr uint32_t kStranger = 0x7F000002;  // 127.0.0.2: local on Linux, another address to the engine
constexpr const char* kPin = "2468";

// The PIN goes in as a JSON string; the unquoted form is one of the wrong hellos tested below.
std::string helloWith(const std::string& pin) { return "{\"t\":\"hello\",\"pin\":\"" + pin + "\"}"; }

// The pairs used below are mode 0 with 2 packets, mode 1 with 4 and mode 2 with 8.
std::string modeLine(int mode, int target) {
    return "[engine] Mode " + std::to_string(mode) + " ??jitter target " + std::to_string(target) + " packets\n";
}

// Binding to `from` before sending sets the source address the engine sees; port 0 lets the system
// pick the port. The function returns void because ASSERT_TRUE needs that, and a failed bind ends
// only this helper, not the calling test.
void sendDatagramsFrom(uint32_t from, const std::vector<std::vector<uint8_t>>& datagrams) {
    SocketHandle s = sock::openUdp();
    ASSERT_TRUE(sock::bind(s, from, 0));
    for (const auto& d : datagrams) {
        sock::sendDatagram(s, d.data(), d.size(), sock::kLoopback, kEnginePort);
        // A short pause between datagrams, so that they don't arrive as one burst.
        std::this_thread::sleep_for(2ms);
    }
    sock::close(s);
}

// Numbers the packets consecutively from `first`. To lose one, erase it from the result: the
// others keep their numbers and the gap stays visible to the engine.
std::vector<std::vector<uint8_t>> datagramsFor(const std::vector<std::vector<uint8_t>>& packets, SeqNo first) {
    std::vector<std::vector<uint8_t>> d;
    for (size_t i = 0; i < packets.size(); ++i) d.push_back(makeDatagram(first + static_cast<SeqNo>(i), packets[i]));
    return d;
}

class ControlProcess : public EngineTest {
protected:
    // Looks through everything printed since the engine started, so a line expected for the second
    // time has to be given together with what comes before it. A miss is recorded, but the test
    // goes on.
    void expectOutput(const std::string& text) {
        EXPECT_TRUE(engine.waitForOutput(text, 10s)) << "waiting for: " << text << "stdout: " << engine.out();
    }
    // Stops the engine and checks its whole console output.
    void stopEngine(const std::string& expectedOut, const std::string& moreErr = "") {
        // The engine ends first, so that the comparisons see the complete output, shutdown line
        // included.
        endEngine();
        // Compared for equality, so an extra, repeated or missing line fails the test as well.
        EXPECT_EQ(engine.out(), expectedOut);
        EXPECT_EQ(engine.err(), noCableStderr() + moreErr);
        EXPECT_EQ(engine.out().find(kPin), std::string::npos) << "the PIN was printed";
        EXPECT_EQ(engine.err().find(kPin), std::string::npos) << "the PIN was printed";
    }
    // The write index counts frames since the engine started, 960 for each packet, so 0 means that
    // nothing has been played or concealed yet.
    uint64_t ringFrames() {
        const RingSnapshot snap = dumpRing(1);
        EXPECT_TRUE(snap.ok) << "the ring could not be read";
        return snap.writeIndex;
    }
};

TEST_F(ControlProcess, WithoutPinThePairingLineComesOnceAndModeLinesSetTheTarget) {
    startEngine();
    // Both lines must come before any client has connected: without a PIN the pairing edge doesn't
    // wait for a hello.
    expectOutput(kEngineReady + kPaired);
    LoopbackClient a(kControlPort);
    ASSERT_TRUE(a.connected());
    EXPECT_EQ(a.request(R"({"t":"hello"})"), kOk);
    LoopbackClient b(kControlPort);
    // Without a PIN a hello that carries one is accepted too, whatever it says, and prints no
    // second pairing line.
    EXPECT_EQ(b.request(helloWith("anything")), kOk);
    EXPECT_EQ(b.request(kPing), kPing + "\n");

    // One burst: valid modes, and lines that must change nothing.
    a.send(
        "{\"t\":\"mode\",\"mode\":2}\n{\"t\":\"mode\",\"mode\":\"1\"}\r\n\n{\"t\":\"mode\",\"mode\":3}\n"
        "{\"t\":\"status\"}\n{\"t\":\"mode\",\"mode\": 0}\n{\"t\":\"mode\",\"mode\":10}\n");
    // Mode 1 is the last line expected, from the final "mode":10, of which only the 1 counts. Once
    // it is there, the whole burst has been handled.
    expectOutput(modeLine(1, 4));
    // Time for a surplus line to appear before the exact comparison.
    std::this_thread::sleep_for(100ms);
    // The order 2, 0, 1 tells which lines counted: the quoted "1", the 3, the empty line and the
    // status line printed nothing, while the 0 after a space was taken.
    stopEngine(kUdpLine + kControlLine + kEngineReady + kPaired + modeLine(2, 8) + modeLine(0, 2) + modeLine(1, 4) +
               kShutdown);
}

TEST_F(ControlProcess, WithPinAudioIsTakenOnlyFromThePairedAddressAfterPairing) {
    startEngine({"--pin", kPin});
    // Ten packets of valid audio, used twice: here before pairing and later from an address that
    // never pairs. Neither may move the ring.
    const auto early = encodeOpus(makeTone(10 * 960, 0.3f));
    sendDatagrams(datagramsFor(early, 0));

    // Unpaired: its ping is echoed, its mode line discarded.
    LoopbackClient c(kControlPort);
    ASSERT_TRUE(c.connected());
    c.send("{\"t\":\"mode\",\"mode\":2}\n");
    // The ping follows the mode line on the same connection, so its echo also shows that the
    // connection outlived the discarded line.
    EXPECT_EQ(c.request(kPing), kPing + "\n");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ringFrames(), 0u) << "datagrams before pairing were decoded";
    // No mode line and no pairing line so far: with a PIN the edge waits for a correct hello.
    EXPECT_EQ(engine.out(), kUdpLine + kPinLine + kControlLine + kEngineReady);

    EXPECT_EQ(c.request(helloWith(kPin)), kOk);
    expectOutput(kEngineReady + kPaired);

    // A stranger's audio during the paired session never plays.
    sendDatagramsFrom(kStranger, datagramsFor(early, 0));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ringFrames(), 0u) << "datagrams from an address that never paired were decoded";

    const int count = 30;
    const auto packets = encodeOpus(makeTone(count * 960));
    // The reference decoder gets all 30 packets and is told which one to conceal, while the engine
    // has to find the gap from the numbering.
    std::vector<bool> lost(count, false);
    lost[7] = true;
    auto stream = datagramsFor(packets, 5000);
    // Removes number 5007. 29 datagrams go out, yet 30 blocks are expected, 30 * 960 = 28800
    // frames, because the lost one is concealed.
    stream.erase(stream.begin() + 7);
    sendDatagrams(stream);
    const RingSnapshot snap = waitForRing(count * 960);
    ASSERT_TRUE(snap.ok);
    EXPECT_EQ(snap.writeIndex, uint64_t{count * 960});
    const std::vector<float> reference = referenceDecode(packets, lost);
    ASSERT_EQ(snap.frames.size(), reference.size());
    // The largest difference of any sample. A native run must match the reference exactly; under
    // Wine a rounding difference of up to 1e-3 is allowed.
    double worst = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(snap.frames[i] - reference[i])));
    }
    EXPECT_LE(worst, processEnv().windows() ? 1e-3 : 0.0);

    // A second client pairing while the first stays: no new line.
    LoopbackClient second(kControlPort);
    EXPECT_EQ(second.request(helloWith(kPin)), kOk);
    EXPECT_EQ(second.request(kPing), kPing + "\n");
    // A target of 8 packets waits for the next reset; the playing buffer goes on.
    c.send("{\"t\":\"mode\",\"mode\":2}\n");
    // The line is printed at once, although the new target takes effect only with the reset
    // further down.
    expectOutput(modeLine(2, 8));
    // Everyone leaves; the next pairing is an edge again.
    c.close();
    second.close();
    // The engine needs time to notice that both connections are gone. If one still counted as
    // paired, the third hello would be no edge and no reset would follow.
    std::this_thread::sleep_for(300ms);
    LoopbackClient third(kControlPort);
    EXPECT_EQ(third.request(helloWith(kPin)), kOk);
    // The mode line is part of the text because kPaired alone would already be found from the
    // first pairing.
    expectOutput(modeLine(2, 8) + kPaired);
    // The reset shows in the priming: the stream goes on, but nothing plays until
    // 8 packets have gathered again.
    const auto more = encodeOpus(makeTone(8 * 960, 0.5f, count * 960));
    // Numbering goes on at 5030, where the first stream stopped, so it is the pairing and not a
    // jump in the numbers that has to cause the reset.
    auto rest = datagramsFor(more, 5000 + count);
    // Seven packets, one short of the target. A buffer that had not been reset would play them
    // straight on, and the write index would move past 28800.
    sendDatagrams({rest.begin(), rest.begin() + 7});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ringFrames(), uint64_t{count * 960}) << "the buffer was not reset at the second pairing";
    sendDatagrams({rest.begin() + 7, rest.end()});
    // The eighth packet completes the priming and all eight play: (30 + 8) * 960 = 36480 frames.
    EXPECT_EQ(waitForRing((count + 8) * 960).writeIndex, uint64_t{(count + 8) * 960});
    // The one loss in the last line is number 5007; the wait for the eighth packet doesn't count
    // as a loss.
    stopEngine(kUdpLine + kPinLine + kControlLine + kEngineReady + kPaired + modeLine(2, 8) + kPaired + kShutdown +
               "[engine] Losses: 0 waited for and played, 1 lost at the deadline, 0 lost while the stream stopped, 0 "
               "recovered by FEC, 1 concealed\n");
}

TEST_F(ControlProcess, AGapOfFiftyIsConcealedAtAPaceARingReaderCanFollow) {
    if (processEnv().windows()) GTEST_SKIP() << "the ring of a Wine process is not mapped into this one";
    startEngine();
    expectOutput(kEngineReady + kPaired);
    // The reader maps the ring into this process, so the index can be sampled every 20 ms while
    // the engine is writing.
    WVRingReader reader;
    ASSERT_TRUE(WVRing_OpenReader(reader));
    const auto packets = encodeOpus(makeTone(20 * 960));
    std::vector<std::vector<uint8_t>> stream = datagramsFor({packets.begin(), packets.begin() + 10}, 0);
    sendDatagrams(stream);
    ASSERT_EQ(waitForRing(10 * 960).writeIndex, 10u * 960);  // primed, and all of it played
    // The next one after a gap of exactly 50, alone: 51 blocks are due at once.
    sendDatagrams(datagramsFor({packets.begin() + 10, packets.end()}, 60), kEnginePort, 0ms);
    uint64_t last = WVRing_WriteIndex(reader);
    uint64_t widest = 0;
    const auto deadline = Clock::now() + 10s;
    // Ends at 10 + 50 + 10 = 70 blocks, or after 10 seconds if the engine stalls, which the check
    // of `last` then reports.
    while (last < 70u * 960 && Clock::now() < deadline) {
        const uint64_t now = WVRing_WriteIndex(reader);
        // The widest advance between two looks is what matters: a reader that falls further behind
        // than the ring holds, less the margin, finds its frames overwritten.
        widest = std::max(widest, now - last);
        last = now;
        std::this_thread::sleep_for(20ms);  // a meter's pace
    }
    WVRing_Close(reader);
    EXPECT_EQ(last, 70u * 960) << "every sequence number plays once";
    EXPECT_LE(widest, uint64_t{kWVRingFrames - kWVRingReadMargin}) << "one step wider than a reader can follow";
    endEngine();
    // The session had losses, so the engine's count of them follows the shutdown line.
    const std::string expected = kUdpLine + kControlLine + kEngineReady + kPaired + kShutdown + "[engine] Losses: ";
    // rfind with position 0 only tries the start of the string, so this is a prefix test. The
    // counts after "Losses: " are left open.
    EXPECT_EQ(engine.out().rfind(expected, 0), 0u) << engine.out();
}

// The refused hellos the engine reported: lines shown plus the counts of lines left out.
int refusedHellosReported(const std::string& err, const std::string& address) {
    int n = 0;
    const std::string shown = "[engine] WARN: refused hello from " + address + ": wrong or missing PIN\n";
    for (size_t at = err.find(shown); at != std::string::npos; at = err.find(shown, at + 1)) ++n;
    const std::string more = "[engine] WARN: ";
    for (size_t at = err.find(more); at != std::string::npos; at = err.find(more, at + 1)) {
        unsigned count = 0;
        char word[16] = {};
        // A result of 2 needs the word after "hello" as well, so the text between has matched too;
        // the number alone would already give 1. On a line that shows a single refusal %u fails at
        // once. The width 15 leaves room for the terminator in word[16].
        if (std::sscanf(err.c_str() + at, "[engine] WARN: %u more refused hello%15s", &count, word) == 2) {
            n += static_cast<int>(count);
        }
    }
    return n;
}

TEST_F(ControlProcess, WrongHellosAreRefusedAndReportedAndTheRightPinStillPairs) {
    startEngine({"--pin", kPin});
    // Near misses among them: the right digits without quotes, no PIN at all, one digit too many,
    // a leading space and a last digit that is off by one.
    const std::string wrong[] = {helloWith("1111"),  R"({"t":"hello","pin":2468})",
                                 R"({"t":"hello"})", helloWith("24680"),
                                 helloWith(" 2468"), helloWith("2467"),
                                 helloWith("0000")};
    for (const std::string& line : wrong) {
        SCOPED_TRACE(line);
        // Each guess needs a connection of its own, because the engine closes it after refusing.
        LoopbackClient c(kControlPort);
        EXPECT_EQ(c.request(line), kErr);
        EXPECT_TRUE(c.closedByPeer());
    }
    // The same address, after its guesses: delayed by the rationing, not refused.
    LoopbackClient right(kControlPort);
    EXPECT_EQ(right.request(helloWith(kPin)), kOk) << "the right PIN after wrong ones";
    expectOutput(kEngineReady + kPaired);
    std::this_thread::sleep_for(1500ms);  // the window of the last lines left out ends
    // stopEngine doesn't fit here: the split between single lines and counts on stderr varies, so
    // the two streams are checked separately.
    endEngine();
    EXPECT_EQ(engine.out(), kUdpLine + kPinLine + kControlLine + kEngineReady + kPaired + kShutdown);
    // "2468" is also part of the guesses "24680" and " 2468", so printing one of those would fail
    // here too.
    EXPECT_EQ(engine.err().find(kPin), std::string::npos) << "the PIN was printed";
    EXPECT_EQ(engine.err().find("1111"), std::string::npos) << "a guess was printed";
    // Seven guesses went in, and each must be accounted for, either by a line of its own or within
    // a count.
    EXPECT_EQ(refusedHellosReported(engine.err(), "127.0.0.1"), 7) << engine.err();
    EXPECT_EQ(engine.err().rfind(noCableStderr(), 0), 0u) << engine.err();
}

// Pairing entitles an address, not a port. This test covers what that leaves open: two local
// senders whose datagrams differ only in port and content.
TEST_F(ControlProcess, AudioFromAnotherPortOfThePairedAddressNeverPlays) {
    startEngine({"--pin", kPin});
    LoopbackClient c(kControlPort);
    EXPECT_EQ(c.request(helloWith(kPin)), kOk);
    expectOutput(kEngineReady + kPaired);
    const int count = 40;
    // The two tones differ clearly in level, so a single block taken from the wrong sender shows
    // up in the comparison with the reference.
    const auto real = encodeOpus(makeTone(count * 960, 0.2f));
    const auto loud = encodeOpus(makeTone(count * 960, 0.9f));
    const auto ours = datagramsFor(real, 100);
    const auto theirs = datagramsFor(loud, 100);
    // The real sender, and another program on the same host interleaved with it,
    // from its own port, with the same sequence numbers.
    SocketHandle sender = sock::openUdp();
    SocketHandle intruder = sock::openUdp();
    ASSERT_TRUE(sock::bind(sender, sock::kLoopback, 0));
    ASSERT_TRUE(sock::bind(intruder, sock::kLoopback, 0));
    // The real sender goes first in each round, so its port is the one the engine takes up; the
    // other datagram with the same number follows right behind.
    for (int i = 0; i < count; ++i) {
        (void)sock::sendDatagram(sender, ours[i].data(), ours[i].size(), sock::kLoopback, kEnginePort);
        (void)sock::sendDatagram(intruder, theirs[i].data(), theirs[i].size(), sock::kLoopback, kEnginePort);
        std::this_thread::sleep_for(3ms);
    }
    const RingSnapshot snap = waitForRing(count * 960);
    ASSERT_TRUE(snap.ok);
    EXPECT_EQ(snap.writeIndex, uint64_t{count * 960});
    // Nothing is marked as lost: all 40 blocks must come from the real sender's packets.
    const std::vector<float> reference = referenceDecode(real, std::vector<bool>(count, false));
    ASSERT_EQ(snap.frames.size(), reference.size());
    double worst = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(snap.frames[i] - reference[i])));
    }
    EXPECT_LE(worst, processEnv().windows() ? 1e-3 : 0.0) << "the intruder's audio played";

    // The sender restarts its socket: after a second of silence its new port plays.
    sock::close(sender);
    // Longer than the second of silence after which the engine lets go of the old port. The other
    // sender must be silent too, or it could be taken up instead.
    std::this_thread::sleep_for(1200ms);
    sender = sock::openUdp();
    ASSERT_TRUE(sock::bind(sender, sock::kLoopback, 0));
    // Numbers 140 to 149 follow on directly, so the change of port is the only thing new about
    // these datagrams.
    const auto after = datagramsFor(encodeOpus(makeTone(10 * 960, 0.2f)), 100 + count);
    for (const auto& d : after) {
        (void)sock::sendDatagram(sender, d.data(), d.size(), sock::kLoopback, kEnginePort);
        std::this_thread::sleep_for(3ms);
    }
    EXPECT_EQ(waitForRing((count + 10) * 960).writeIndex, uint64_t{(count + 10) * 960})
        << "the restarted sender was not followed";
    sock::close(sender);
    sock::close(intruder);
    // No line about losses is expected: neither the intruder nor the change of port may cost a
    // block.
    stopEngine(kUdpLine + kPinLine + kControlLine + kEngineReady + kPaired + kShutdown);
}

TEST_F(ControlProcess, AFloodOfModeLinesPrintsAFewAndACount) {
    startEngine();
    expectOutput(kEngineReady + kPaired);
    LoopbackClient a(kControlPort);
    std::string burst;
    // The modes run 0, 1, 2 in turn, so each line asks for a different mode than the one before
    // it.
    for (int i = 0; i < 60; ++i) burst += "{\"t\":\"mode\",\"mode\":" + std::to_string(i % 3) + "}\n";
    a.send(burst);
    // The end of the summary line that stands for left-out mode lines; its arrival shows that the
    // limit has taken hold.
    EXPECT_TRUE(engine.waitForOutput("not shown (too many at once)\n", 10s)) << engine.out();
    std::this_thread::sleep_for(2500ms);  // every window with lines left out has ended
    endEngine();
    const std::string& out = engine.out();
    int shown = 0;
    for (size_t at = out.find("[engine] Mode "); at != std::string::npos; at = out.find("[engine] Mode ", at + 1)) {
        ++shown;
    }
    int leftOut = 0;
    // Visits each engine line. %u fails on those that go on with a word, such as "Mode", so only
    // the lines that begin with a count are added up.
    for (size_t at = out.find("[engine] "); at != std::string::npos; at = out.find("[engine] ", at + 1)) {
        unsigned n = 0;
        if (std::sscanf(out.c_str() + at, "[engine] %u more mode line", &n) == 1) leftOut += static_cast<int>(n);
    }
    // With a sum of 60, at most 15 shown lines means at least 45 left out. The sum is the strict
    // part: each of the 60 lines is either printed or counted.
    EXPECT_GE(leftOut, 40);
    EXPECT_LE(shown, 15);
    EXPECT_EQ(shown + leftOut, 60) << out;
}

TEST_F(ControlProcess, PinComesFromTheEnvironmentUnlessTheCommandLineGivesOne) {
    {
        SCOPED_TRACE("WRENVOX_PIN alone");
        // The PIN entry goes along with the one from noCableEnv, as stopEngine compares stderr
        // with noCableStderr.
        startEngine({}, {noCableEnv()[0], std::string("WRENVOX_PIN=") + kPin});
        LoopbackClient bad(kControlPort);
        // A wrong PIN is tried first: the refusal proves that the PIN from the environment is
        // enforced, and it explains the one extra line expected on stderr.
        EXPECT_EQ(bad.request(helloWith("1357")), kErr);
        LoopbackClient good(kControlPort);
        EXPECT_EQ(good.request(helloWith(kPin)), kOk);
        expectOutput(kEngineReady + kPaired);
        stopEngine(kUdpLine + kPinLine + kControlLine + kEngineReady + kPaired + kShutdown,
                   "[engine] WARN: refused hello from 127.0.0.1: wrong or missing PIN\n");
    }
    {
        SCOPED_TRACE("an explicit empty --pin wins");
        ChildProcess run;
        ASSERT_TRUE(run.start(processEnv().command("wrenvox-engine", {"--pin", ""}),
                              {std::string("WRENVOX_PIN=") + kPin, noCableEnv()[0]}));
        // The pairing line before any client connects shows that no PIN is asked for, although the
        // environment holds one.
        ASSERT_TRUE(run.waitForOutput(kEngineReady + kPaired, 30s)) << run.out() << run.err();
        LoopbackClient any(kControlPort);
        EXPECT_EQ(any.request(R"({"t":"hello"})"), kOk);
        run.signal(SIGINT);
        // SIGINT must lead to an orderly end. A child killed by the signal would give 128 + 2 =
        // 130 and leave out the shutdown line.
        EXPECT_EQ(run.wait(10s), 0);
        EXPECT_EQ(run.out(), kUdpLine + kControlLine + kEngineReady + kPaired + kShutdown);
    }
}

TEST_F(ControlProcess, HelpPrintsUsageAndExits) {
    ASSERT_TRUE(engine.start(processEnv().command("wrenvox-engine", {"--help"})));
    // The program has to end by itself; if it went on to serve, wait would kill it after 30
    // seconds and return -1.
    EXPECT_EQ(engine.wait(30s), 0);
    EXPECT_EQ(engine.out().rfind("Usage: wrenvox-engine [--pin PIN]\n", 0), 0u) << engine.out();
    EXPECT_NE(engine.out().find("WRENVOX_PIN"), std::string::npos);
    EXPECT_EQ(engine.err(), "");
}

TEST_F(ControlProcess, TakenControlPortEndsStartUpWithExitCode1) {
    SocketHandle holder = sock::openTcp();
    sock::setReuseAddress(holder);  // earlier tests leave connections in TIME_WAIT
    // The port is taken before the engine starts, on any address, and stays so until the start-up
    // has failed.
    ASSERT_TRUE(sock::bind(holder, sock::kAnyAddress, kControlPort));
    ASSERT_TRUE(sock::listen(holder, 1));
    expectStartUpEndsOnTakenPort({"--pin", kPin}, "[engine] ERROR: ControlServer::start(47811) failed\n",
                                 "TCP port 47811");
    sock::close(holder);
    // The UDP port is opened before the control port, so its line and the PIN line are already
    // out, but the ready line must not follow.
    EXPECT_EQ(engine.out(), kUdpLine + kPinLine);
}

TEST_F(ControlProcess, PeersThatVanishBeforeTheirRepliesDoNotEndTheEngine) {
    startEngine();
    std::string pings;
    // Many pings in one send and no reading of the echoes, so the engine may still be writing
    // replies when the peer goes away.
    for (int i = 0; i < 50; ++i) pings += kPing + "\n";
    for (int round = 0; round < 10; ++round) {
        LoopbackClient c(kControlPort);
        ASSERT_TRUE(c.connected());
        c.send(pings);
        // Odd rounds reset the connection and even rounds close it, so the engine meets both kinds
        // of ending.
        if (round % 2) c.reset();
        else c.close();
    }
    std::this_thread::sleep_for(300ms);
    // A new connection and its echo show that the engine is still serving; the exact output then
    // shows that it never started over.
    LoopbackClient after(kControlPort);
    EXPECT_EQ(after.request(kPing), kPing + "\n") << "the engine did not survive; stderr: " << engine.err();
    stopEngine(kUdpLine + kControlLine + kEngineReady + kPaired + kShutdown);
}

TEST_F(ControlProcess, TheNextStreamStartsOnAFreshDecoderAndStatsAnswerOnlyThePairedClient) {
    startEngine({"--pin", kPin});
    // A loud first stream leaves the decoder with a state a new one must not inherit.
    const int count = 25;
    {
        // This client lives only inside the block. Once its connection is gone, the hello of
        // `next` is a pairing edge again.
        LoopbackClient c(kControlPort);
        EXPECT_EQ(c.request(helloWith(kPin)), kOk);
        expectOutput(kPaired);
        sendDatagrams(datagramsFor(encodeOpus(makeTone(count * 960, 0.9f)), 100));
        EXPECT_EQ(waitForRing(count * 960).writeIndex, uint64_t{count * 960});
        const std::string stats = c.request(R"({"t":"stats"})");
        // 25 packets sent, 25 played and none concealed. Only the start is compared, since later
        // fields may vary.
        EXPECT_EQ(stats.rfind("{\"t\":\"stats\",\"received\":25,\"played\":25,\"concealed\":0,", 0), 0u) << stats;
        EXPECT_NE(stats.find("\"fillMs\":-1.0,\"targetMs\":110,"), std::string::npos) << "no cable: " << stats;
        EXPECT_EQ(stats.back(), '\n');
        LoopbackClient stranger(kControlPort);
        // The same request on a connection that never said hello, while another client is paired.
        // An empty result means no line came within 300 ms.
        stranger.send("{\"t\":\"stats\"}\n");
        EXPECT_EQ(stranger.readLine(300ms), "") << "an unpaired client learns nothing";
    }
    std::this_thread::sleep_for(300ms);
    LoopbackClient next(kControlPort);
    EXPECT_EQ(next.request(helloWith(kPin)), kOk);
    // The first kPaired is already in the output, so only two in a row prove that the second edge
    // has come.
    expectOutput(kPaired + kPaired);

    const auto packets = encodeOpus(makeTone(6 * 960, 0.5f, 12345));
    // The numbers start far away from the first stream's 100 to 124, as those of a new sender
    // would.
    sendDatagrams(datagramsFor(packets, 9000));
    const RingSnapshot snap = waitForRing((count + 6) * 960);
    ASSERT_TRUE(snap.ok);
    ASSERT_EQ(snap.writeIndex, uint64_t{(count + 6) * 960});
    // The snapshot has to reach back to frame 0, because the index into its samples below counts
    // from there.
    ASSERT_EQ(snap.first, 0u);
    const std::vector<float> reference = referenceDecode(packets, std::vector<bool>(packets.size(), false));
    double worst = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        // The second stream begins after 25 * 960 = 24000 frames, and with two samples to a frame
        // that is index 48000.
        worst = std::max(worst,
                         static_cast<double>(std::fabs(snap.frames[size_t{count} * 960 * 2 + i] - reference[i])));
    }
    // From its first sample, as a fresh decoder makes it: no click from the old stream.
    EXPECT_LE(worst, processEnv().windows() ? 1e-3 : 0.0);
    stopEngine(kUdpLine + kPinLine + kControlLine + kEngineReady + kPaired + kPaired + kShutdown);
}

}  // namespace
