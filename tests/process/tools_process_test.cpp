// The companion tools as whole programs (native, or the .exe files under Wine):
// the sender against a control server in this process and a UDP socket that
// counts its datagrams; the meter against a writer that laps it; and the chain
// sender -> engine (paired with a PIN) -> ring -> meter recording.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>

#include "net/audio_packet.h"
#include "net/socket_ops.h"
#include "process/process_env.h"
#include "support/control_server_thread.h"
#include "support/fake_control_server.h"
#include "support/loopback_client.h"
#include "support/tone_analysis.h"
#include "tools/common/wav_reader.h"

using namespace std::chrono_literals;

namespace {

// Collects the sender's datagrams on 127.0.0.1 (port 0) in a thread.
class DatagramSink {
public:
    // One valid datagram as the receiving thread saw it; datagrams that do not parse leave no
    // entry here and are only counted.
    struct Arrival {
        SeqNo seq;
        size_t payload;
        std::chrono::steady_clock::time_point at;
    };
    // Port 0 lets the system choose a free port, which is read back before the thread starts, so
    // port() needs no lock. The checks are EXPECT because gtest's ASSERT macros cannot be used in
    // a constructor.
    DatagramSink() {
        s_ = sock::openUdp();
        EXPECT_TRUE(sock::bind(s_, sock::kLoopback, 0));
        port_ = sock::localPort(s_);
        // The thread keeps a pointer to this object, so the sink must stay where it was built; the
        // mutex member already makes it impossible to copy or move.
        thread_ = std::thread([this] {
            uint8_t buf[2048];
            while (!stop_) {
                // The short wait bounds how long the loop can go without looking at stop_, so the
                // destructor's join ends soon even when no datagram comes.
                if (sock::waitReadable(s_, 10) != sock::Wait::Ready) continue;
                const int n = sock::receiveDatagram(s_, buf, sizeof buf, nullptr);
                ParsedPacket p;
                std::lock_guard<std::mutex> lock(mutex_);
                // The test n > 0 must come first: a failed receive gives no usable length, and the
                // cast would turn a negative one into a huge size. Failed and empty receives
                // therefore count as invalid too.
                if (n > 0 && parsePacket(buf, static_cast<size_t>(n), p)) {
                    arrivals_.push_back({p.header.seq, p.payloadLength, std::chrono::steady_clock::now()});
                } else {
                    ++invalid_;
                }
            }
        });
    }
    // The order matters: stop the loop, join the thread, and only then close the socket, which the
    // thread may be using until the join returns.
    ~DatagramSink() {
        stop_ = true;
        thread_.join();
        sock::close(s_);
    }
    uint16_t port() const { return port_; }
    // Hands out a copy made under the lock, so a test can walk through it while the thread goes on
    // appending.
    std::vector<Arrival> arrivals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }
    int invalid() {
        std::lock_guard<std::mutex> lock(mutex_);
        return invalid_;
    }

private:
    SocketHandle s_ = kNoSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    int invalid_ = 0;
    std::thread thread_;
};

// Points a sender at the test's own control server and sink instead of its default ports. For
// example, ports 5000 and 6000 with {"--stdin"} give --control-port 5000 --port 6000 --stdin.
std::vector<std::string> senderArgs(uint16_t controlPort, uint16_t port, std::vector<std::string> more) {
    std::vector<std::string> args = {"--control-port", std::to_string(controlPort), "--port", std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(SenderProcess, PairingFailuresEndWithTheirOwnExitCodeAndMessage) {
    ControlServerThread pinned("1234");
    FakeControlServer silent(FakeControlServer::Behaviour::Silent);
    FakeControlServer hangUp(FakeControlServer::Behaviour::HangUp);
    // Each row is one way for pairing to fail. The exit code tells the kinds apart: 3 for a PIN
    // matter, 4 for a refused or dropped connection, 5 for no answer in time, 1 for a connection
    // that cannot be made.
    const struct {
        const char* name;
        uint16_t port;
        std::vector<std::string> extra;
        // Empty means that the sender runs with WRENVOX_PIN set to nothing.
        std::vector<std::string> env;
        int exitCode;
        // Only a part of stderr is matched, so the sender may print more around it.
        const char* message;
    } cases[] = {
        {"nothing listening", closedLoopbackPort(), {}, {}, 4, "refused: no engine is listening there"},
        {"wrong PIN", pinned.port(), {"--pin", "9999"}, {}, 3, "rejected the PIN (hello_err)"},
        {"wrong PIN from the environment", pinned.port(), {}, {"WRENVOX_PIN=999"}, 3, "rejected the PIN (hello_err)"},
        {"no PIN for a paired engine", pinned.port(), {}, {}, 3, "wants a PIN (hello_err)"},
        {"no answer", silent.port(), {"--timeout", "500"}, {}, 5, "did not answer the hello within 500 ms"},
        {"hung up", hangUp.port(), {}, {}, 4, "closed the connection without answering"},
        // No route to a broadcast address: the system's reason follows at once.
        {"unreachable", hangUp.port(), {"--host", "255.255.255.255"}, {}, 1, "cannot connect to 255.255.255.255:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each row, so that a datagram found at the end can only come from this
        // row's sender.
        DatagramSink sink;
        std::vector<std::string> extra = {"--tone", "440", "--seconds", "1"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        ChildProcess send;
        std::vector<std::string> env = c.env;
        env.push_back("WRENVOX_PIN=");  // whatever the test's environment holds
        // The row's own environment replaces the blank entry instead of joining it, so WRENVOX_PIN
        // is given just once and the result does not hang on which of two entries wins.
        if (!c.env.empty()) env = c.env;
        ASSERT_TRUE(send.start(processEnv().command("wrenvox-send", senderArgs(c.port, sink.port(), extra)), env));
        EXPECT_EQ(send.wait(30s), c.exitCode) << send.out() << send.err();
        EXPECT_NE(send.err().find(c.message), std::string::npos) << send.err();
        // Only the unreachable row exits with 1. Its message goes on with the port and a reason
        // from the system, whose wording is not fixed, so the shape of the text is looked at and
        // not the words.
        if (c.exitCode == 1) {
            const std::string reason = send.err().substr(send.err().find(c.message) + std::strlen(c.message));
            EXPECT_GT(reason.find(": "), 0u) << "port, then the reason: " << reason;
            EXPECT_GT(reason.size(), reason.find(": ") + 3) << "a reason in words: " << reason;
        }
        EXPECT_TRUE(sink.arrivals().empty()) << "no audio may go out before pairing";
    }
}

// A source that blocks at first (a pipe whose writer starts late) must not make the
// round-trip time of the ping sent before it look like the wait.
TEST(SenderProcess, ASourceThatBlocksAtTheStartDoesNotInflateTheRoundTripTime) {
    if (processEnv().windows()) GTEST_SKIP() << "a host shell feeds the pipe";
    ControlServerThread server;
    DatagramSink sink;
    // The pipe exists at once but yields its first byte only after 1.5 s, while the sender is
    // already running at its other end.
    std::string command = "(sleep 1.5; head -c 576000 /dev/zero) |";
    for (const std::string& a :
         processEnv().command("wrenvox-send", senderArgs(server.port(), sink.port(), {"--stdin"}))) {
        // Single quotes make bash pass each argument as one word, spaces included; this holds as
        // long as no argument contains a single quote itself.
        command += " '" + a + "'";
    }
    ChildProcess send;
    // The sender is the last command of the pipeline, so its exit code is the one bash returns and
    // the wait below checks.
    ASSERT_TRUE(send.start({"bash", "-c", command}, {"WRENVOX_PIN="}));
    ASSERT_EQ(send.wait(30s), 0) << send.out() << send.err();
    // Every status line's round-trip time is a real one (well under the 1.5 s wait) or "-".
    size_t at = 0;
    int lines = 0;
    while ((at = send.out().find("rtt ", at)) != std::string::npos) {
        // Skips the four characters of "rtt ", which leaves the position on the value and lets the
        // next search start behind this match.
        at += 4;
        ++lines;
        if (send.out()[at] == '-') continue;
        // atof stops at the first character that is not part of a number, so it can be pointed
        // into the middle of the whole output.
        EXPECT_LT(std::atof(send.out().c_str() + at), 500.0) << send.out();
    }
    // Without this check the test would pass if no status line had been printed and the loop had
    // never run.
    EXPECT_GT(lines, 0) << send.out();
}

// Without the control connection the sender cannot know whether the engine took
// anything, and says so rather than claim delivery.
TEST(SenderProcess, NoControlMakesNoClaimOfDelivery) {
    DatagramSink sink;
    ChildProcess send;
    ASSERT_TRUE(send.start(processEnv().command(
        "wrenvox-send", {"--port", std::to_string(sink.port()), "--tone", "440", "--packets", "5", "--no-control"})));
    ASSERT_EQ(send.wait(30s), 0) << send.out() << send.err();
    EXPECT_NE(send.out().find("[send] Delivery unknown without the control connection: an engine with a PIN drops "
                              "every datagram\n"),
              std::string::npos)
        << send.out();
}

TEST(SenderProcess, PairsThenStreamsPacedNumberedPacketsPingingAndAskingForItsMode) {
    ControlServerThread server("4711");
    DatagramSink sink;
    ChildProcess send;
    // The PIN from the environment; the sequence numbers wrap within the run.
    ASSERT_TRUE(
        send.start(processEnv().command("wrenvox-send", senderArgs(server.port(), sink.port(),
                                                                   {"--tone", "440", "--seconds", "2.5", "--mode", "2",
                                                                    "--seq", "4294967260", "--bitrate", "32000"})),
                   {"WRENVOX_PIN=4711"}));
    ASSERT_EQ(send.wait(60s), 0) << send.out() << send.err();
    EXPECT_NE(send.out().find("[send] Paired with the engine at 127.0.0.1:" + std::to_string(server.port())),
              std::string::npos)
        << send.out();
    // 2.5 s at 20 ms a packet are 125 packets; the datagram count is the same because no loss or
    // duplication was asked for.
    EXPECT_NE(send.out().find("Sent 125 packets (125 datagrams)"), std::string::npos) << send.out();
    EXPECT_EQ(send.out().find("4711"), std::string::npos) << "the PIN is never shown";
    EXPECT_NE(send.out().find(" ms  paired"), std::string::npos) << "a round-trip time is reported: " << send.out();

    // Paired by the engine's own PIN check, the mode line the first it passed on.
    EXPECT_EQ(server.lines(), std::vector<std::string>{"{\"t\":\"mode\",\"mode\":2}"});
    // A stats request goes with every ping: one at the start, one every two seconds.
    EXPECT_GE(server.statsRequests(), 2);

    // The sender has ended, but its last datagrams may still wait in the socket's buffer; this
    // gives the sink's thread time to take them.
    std::this_thread::sleep_for(100ms);
    const auto got = sink.arrivals();
    // This has to be an ASSERT: front() and back() below are undefined on an empty vector.
    ASSERT_EQ(got.size(), 125u);
    EXPECT_EQ(sink.invalid(), 0);
    for (size_t i = 0; i < got.size(); ++i) {
        // The start is 36 below 2^32, so packet 35 carries 4294967295 and packet 36 carries 0; the
        // cast makes the expected value wrap in the same way.
        ASSERT_EQ(got[i].seq, static_cast<SeqNo>(4294967260u + i)) << i;
        ASSERT_GT(got[i].payload, 0u);
    }
    // Paced at 20 ms per packet rather than sent in a burst.
    EXPECT_GT(got.back().at - got.front().at, 2000ms);
}

// Runs the sender twice with the same options and compares what arrived. Only the order of
// sequence numbers is kept, as arrival times differ from run to run.
TEST(SenderProcess, NetworkFaultsRepeatWithTheSeed) {
    std::vector<std::vector<SeqNo>> runs;
    for (int run = 0; run < 2; ++run) {
        // Each run has its own sink and so its own port; the fault pattern must depend on the seed
        // and not on where the datagrams go.
        DatagramSink sink;
        ChildProcess send;
        ASSERT_TRUE(send.start(processEnv().command(
            "wrenvox-send", {"--tone", "440", "--packets", "100", "--no-control", "--port", std::to_string(sink.port()),
                             "--loss", "20", "--duplicate", "10", "--reorder", "10", "--seed", "5"})));
        ASSERT_EQ(send.wait(60s), 0) << send.err();
        std::this_thread::sleep_for(100ms);
        std::vector<SeqNo> seqs;
        for (const auto& a : sink.arrivals()) seqs.push_back(a.seq);
        runs.push_back(seqs);
    }
    // One comparison covers all three faults: a packet lost, doubled or delayed in only one run
    // would make the lists differ.
    EXPECT_EQ(runs[0], runs[1]);
    // A set keeps each number once, so its size shows the losses, and the difference from the full
    // list shows the duplicates.
    std::set<SeqNo> distinct(runs[0].begin(), runs[0].end());
    EXPECT_LT(distinct.size(), 100u);                              // some lost
    EXPECT_GT(runs[0].size(), distinct.size());                    // some twice
    EXPECT_FALSE(std::is_sorted(runs[0].begin(), runs[0].end()));  // some late
}

// Neither sender gets --seconds or --packets, so the options set no end to the stream and the
// event under test has to end it.
TEST(SenderProcess, CtrlCEndsTheStreamCleanlyAndALostEngineEndsItWithCode6) {
    ControlServerThread server;
    DatagramSink sink;
    ChildProcess send;
    ASSERT_TRUE(
        send.start(processEnv().command("wrenvox-send", senderArgs(server.port(), sink.port(), {"--tone", "440"}))));
    // Waiting for this line makes sure that the signal meets a running stream and not a program
    // that is still starting or pairing.
    ASSERT_TRUE(send.waitForOutput("[send] Streaming to", 30s)) << send.err();
    std::this_thread::sleep_for(300ms);
    send.signal(SIGINT);
    EXPECT_EQ(send.wait(30s), 0) << send.err();
    EXPECT_NE(send.out().find("stopped by Ctrl+C"), std::string::npos) << send.out();

    ChildProcess lost;
    ASSERT_TRUE(
        lost.start(processEnv().command("wrenvox-send", senderArgs(server.port(), sink.port(), {"--tone", "440"}))));
    ASSERT_TRUE(lost.waitForOutput("[send] Streaming to", 30s)) << lost.err();
    // The connection is lost after pairing, which gives 6; a server that hangs up before it
    // answers the hello gives 4, as in the table of pairing failures.
    server.stop();
    EXPECT_EQ(lost.wait(30s), 6) << lost.out() << lost.err();
    EXPECT_NE(lost.err().find("the engine closed the control connection"), std::string::npos) << lost.err();
}

TEST(ToolsProcess, EveryToolExplainsItselfAndRefusesBadOptions) {
    for (const char* tool : {"wrenvox-send", "wrenvox-meter"}) {
        SCOPED_TRACE(tool);
        ChildProcess help;
        ASSERT_TRUE(help.start(processEnv().command(tool, {"--help"})));
        EXPECT_EQ(help.wait(30s), 0);
        EXPECT_NE(help.out().find(std::string("Usage: ") + tool), std::string::npos) << help.out();
        EXPECT_NE(help.out().find("-h,--help"), std::string::npos) << help.out();
        ChildProcess version;
        ASSERT_TRUE(version.start(processEnv().command(tool, {"--version"})));
        EXPECT_EQ(version.wait(30s), 0);
        // With a start position of 0, rfind can match only at the very beginning, so this means
        // "starts with" and rules out anything printed before the name.
        EXPECT_EQ(version.out().rfind(std::string(tool) + " ", 0), 0u) << version.out();
        ChildProcess bad;
        ASSERT_TRUE(bad.start(processEnv().command(tool, {"--frobnicate"})));
        // 2 is for a command line that cannot be understood; the file that cannot be opened,
        // further down, ends with 1.
        EXPECT_EQ(bad.wait(30s), 2);
        EXPECT_NE(bad.err().find("unknown option --frobnicate"), std::string::npos) << bad.err();
    }
    ChildProcess missing;
    ASSERT_TRUE(
        missing.start(processEnv().command("wrenvox-send", {programPath(processEnv().wine, "/nonexistent/x.wav")})));
    EXPECT_EQ(missing.wait(30s), 1);
    EXPECT_NE(missing.err().find("cannot open"), std::string::npos) << missing.err();
}

// ---- the meter and the chain: these use the ring's fixed name and the engine's ports

struct Recording {
    WavAudio audio;
    std::string error;
    // Stays false until a load succeeds; error is worth printing only while this is false.
    bool ok = false;
};

// Returns the outcome instead of asserting it, so that the test can use ASSERT in its own body: a
// fatal failure in a helper would leave only the helper.
Recording readWav(const std::string& path) {
    Recording r;
    r.ok = WavReader::load(path, r.audio, r.error);
    return r;
}

// Adds to the engine fixture a list of scratch files that are removed after each test.
class RingProcess : public EngineTest {
protected:
    // gtest calls this even when an ASSERT has left the test early, so files do not pile up after
    // failures. The base version must still be called, since this override hides it.
    void TearDown() override {
        // The result of remove is ignored, because a test may have ended before its file was
        // written.
        for (const auto& f : files) std::remove(f.c_str());
        EngineTest::TearDown();
    }
    // Puts the path on the list before anyone writes to it, and returns a copy, so a later
    // push_back that moves the vector's storage cannot invalidate it.
    std::string file(const std::string& name) {
        files.push_back(tempPath(name));
        return files.back();
    }
    std::vector<std::string> files;
};

TEST_F(RingProcess, MeterWaitsForTheRingSurvivesAWriterThatLapsItAndNeverRecordsATornFrame) {
    const std::string wav = file("lapped.wav");
    ChildProcess meter;
    ASSERT_TRUE(meter.start(
        processEnv().command("wrenvox-meter", {"--record", programPath(processEnv().wine, wav), "--seconds", "1.5"})));
    // The feeder may start only now: the meter has to find no ring first, or its waiting would go
    // untested.
    ASSERT_TRUE(meter.waitForOutput("[meter] Waiting for the engine's ring", 30s)) << meter.out() << meter.err();
    ChildProcess feeder;
    // 0.5 s at the engine's pace, two seconds' worth at once, then the pace again.
    ASSERT_TRUE(feeder.start(processEnv().command("wv-ring-feed", {"500", "96000", "2500"})));
    ASSERT_EQ(feeder.wait(60s), 0) << feeder.err();
    ASSERT_EQ(meter.wait(30s), 0) << meter.out() << meter.err();
    EXPECT_NE(meter.out().find("[meter] Attached to the ring"), std::string::npos) << meter.out();
    // The burst of 96000 frames, two floats each, is 768000 bytes, more than the ring's 384016 can
    // hold, so unread audio is overwritten and the meter must report it.
    EXPECT_NE(meter.err().find("[meter] WARN: overrun: fell "), std::string::npos) << meter.err();
    EXPECT_NE(meter.err().find("skipped to the newest audio"), std::string::npos);

    const Recording r = readWav(wav);
    ASSERT_TRUE(r.ok) << r.error;
    // 1.5 s at 48000 frames a second; the skipped audio does not count towards the length.
    ASSERT_EQ(r.audio.frames(), 72000u);
    const auto& s = r.audio.samples;
    // Every frame is whole (right = -left); the numbers run on by one, except once,
    // where the meter jumped over the lapped audio to the newest.
    std::vector<size_t> jumps;
    for (size_t i = 0; i < r.audio.frames(); ++i) {
        ASSERT_EQ(s[2 * i + 1], -s[2 * i]) << "torn frame " << i;
        // The exact comparison with floats works because the feeder's run is only about 24000 +
        // 96000 + 120000 = 240000 frames, and a float holds whole numbers exactly up to 2^24.
        if (i > 0 && s[2 * i] != s[2 * i - 2] + 1) jumps.push_back(i);
    }
    ASSERT_EQ(jumps.size(), 1u);
    // The step across the jump spans at least the whole burst: if the last frame before it were
    // number 24000, the next one would be 120000 or later.
    EXPECT_GE(s[2 * jumps[0]] - s[2 * jumps[0] - 2], 96000.0f);
}

TEST_F(RingProcess, MeterSaysWhyAForeignObjectInTheRingsPlaceIsUnusable) {
    if (processEnv().windows()) GTEST_SKIP() << "POSIX shared memory only";
    ASSERT_TRUE(placeForeignRing());
    ChildProcess meter;
    ASSERT_TRUE(meter.start(processEnv().command("wrenvox-meter", {"--seconds", "0.5"})));
    // The time limit also ends a meter that never attached, and having waited in vain still counts
    // as a normal exit.
    ASSERT_EQ(meter.wait(30s), 0) << meter.out() << meter.err();
    // The hint to start the engine has no place here: an object does exist under the ring's name,
    // only a wrong one.
    EXPECT_EQ(meter.out().find("start wrenvox-engine"), std::string::npos) << meter.out();
    // The whole of stderr is compared, so the warning must come exactly once, however often the
    // meter looks again while it waits.
    EXPECT_EQ(meter.err(),
              "[meter] WARN: the engine's ring is unusable: the existing shared-memory object /dev/shm/wrenvox_ring "
              "is 4096 bytes, smaller than the ring's 384016, so it is not this engine's ring (left by another "
              "program or an old version); remove it with: rm /dev/shm/wrenvox_ring; waiting until it is replaced\n");
}

TEST_F(RingProcess, CtrlCEndsARecordingWithAValidFile) {
    const std::string wav = file("ctrl-c.wav");
    ChildProcess feeder;
    ASSERT_TRUE(feeder.start(processEnv().command("wv-ring-feed", {"100", "0", "3000"})));
    // The burst is 0 frames long here; its line only shows that the feeder is running, before the
    // meter is started.
    ASSERT_TRUE(feeder.waitForOutput("[feed] burst at", 30s)) << feeder.err();
    ChildProcess meter;
    ASSERT_TRUE(meter.start(processEnv().command("wrenvox-meter", {"--record", programPath(processEnv().wine, wav)})));
    ASSERT_TRUE(meter.waitForOutput("[meter] Attached to the ring", 30s)) << meter.out() << meter.err();
    std::this_thread::sleep_for(1s);
    meter.signal(SIGINT);
    ASSERT_EQ(meter.wait(30s), 0) << meter.out() << meter.err();
    EXPECT_NE(meter.out().find("Stopped by Ctrl+C"), std::string::npos) << meter.out();
    EXPECT_EQ(feeder.wait(30s), 0);
    const Recording r = readWav(wav);
    ASSERT_TRUE(r.ok) << r.error;
    // About 1 s was recorded; asking for just over half of it leaves room for a slow machine.
    ASSERT_GT(r.audio.frames(), 24000u);
    // Starts at 1 because each frame is compared with the one before it. Unlike in the lapped
    // recording, not a single jump is allowed.
    for (size_t i = 1; i < r.audio.frames(); ++i) {
        ASSERT_EQ(r.audio.samples[2 * i], r.audio.samples[2 * i - 2] + 1) << "gap or repeat at frame " << i;
    }
}

TEST_F(RingProcess, MeterReportsKnownToneLevelsAsJsonAndThenStalled) {
    startEngine();
    ChildProcess meter;
    // 5 s at one line per 200 ms give about 25 lines, and the 2 s tone leaves time afterwards for
    // the stall to be reported.
    ASSERT_TRUE(meter.start(processEnv().command("wrenvox-meter", {"--json", "--interval", "200", "--seconds", "5"})));
    // With --json, stdout may hold nothing but level lines, as checked below, so the notice is
    // awaited on the other stream.
    ASSERT_TRUE(meter.waitForOutput("Attached to the ring", 30s, true)) << meter.err();
    ChildProcess send;
    ASSERT_TRUE(
        send.start(processEnv().command("wrenvox-send", {"--tone", "1000", "--amplitude", "0.25", "--seconds", "2"}),
                   {"WRENVOX_PIN="}));
    ASSERT_EQ(send.wait(30s), 0) << send.out() << send.err();
    EXPECT_NE(send.out().find("[send] Paired with the engine at 127.0.0.1:47811"), std::string::npos) << send.out();
    ASSERT_EQ(meter.wait(30s), 0) << meter.err();
    endEngine();

    int full = 0;
    bool stalledAfter = false;
    size_t lines = 0;
    size_t pos = 0;
    while (pos < meter.out().size()) {
        const size_t end = meter.out().find('\n', pos);
        const std::string line = meter.out().substr(pos, end - pos);
        // A last line without a newline is taken too: find then gives npos, substr takes the rest,
        // and the position moves to the end so that the loop stops.
        pos = end == std::string::npos ? meter.out().size() : end + 1;
        ++lines;
        ASSERT_EQ(line.rfind("{\"t\":\"levels\",", 0), 0u) << "only JSON on stdout: " << line;
        double pk[2], rms[2];
        unsigned long long frames = 0;
        const char* f = std::strstr(line.c_str(), "\"frames\":");
        const char* p = std::strstr(line.c_str(), "\"peakDb\":[");
        const char* q = std::strstr(line.c_str(), "\"rmsDb\":[");
        ASSERT_TRUE(f && p && q) << line;
        ASSERT_EQ(std::sscanf(f, "\"frames\":%llu", &frames), 1);
        ASSERT_EQ(std::sscanf(p, "\"peakDb\":[%lf,%lf]", &pk[0], &pk[1]), 2);
        ASSERT_EQ(std::sscanf(q, "\"rmsDb\":[%lf,%lf]", &rms[0], &rms[1]), 2);
        // 200 ms at 48 kHz are 9600 frames. Intervals in which the tone starts or ends hold fewer
        // and would give other levels, so they are passed over.
        if (frames == 9600) {  // a whole interval of the tone
            ++full;
            for (int c = 0; c < 2; ++c) {
                // The peak of a sine with amplitude 0.25 is 20 log10(0.25) = -12.04 dB; its RMS is
                // lower by the square root of 2, which is 3.01 dB, hence -15.05.
                EXPECT_NEAR(pk[c], -12.04, 0.6) << line;
                EXPECT_NEAR(rms[c], -15.05, 0.5) << line;
            }
        }
        // Counts only after a full interval of tone, since the meter may also call the ring
        // stalled before the sender has started.
        if (full > 0 && line.find("\"stalled\":true") != std::string::npos) stalledAfter = true;
    }
    EXPECT_GE(lines, 20u);
    // The 2 s tone fills about ten intervals; half of them are enough, so uneven timing does not
    // fail the test.
    EXPECT_GE(full, 5);
    EXPECT_TRUE(stalledAfter) << "the meter says so when the audio stops";
}

TEST_F(RingProcess, ToneFileGoesThroughTheEngineIntoTheMetersRecordingUnchangedInPitchLevelAndLength) {
    // A 997 Hz tone (not a whole number of cycles per 20 ms packet, so a lost or
    // repeated block shows as a phase jump), mono 16-bit at 44.1 kHz to be converted.
    const std::string tone = file("tone.wav");
    {
        std::FILE* f = std::fopen(tone.c_str(), "wb");
        ASSERT_TRUE(f);
        const uint32_t frames = 44100 * 3;
        // Writes the lowest n bytes of v, least significant first, as WAV wants them whatever the
        // host's byte order: 44100 in four bytes is 44 AC 00 00 in hex.
        const auto put = [&](uint32_t v, int n) {
            for (int i = 0; i < n; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
        };
        std::fputs("RIFF", f);
        // The RIFF size leaves out its own first 8 bytes: 44 bytes of header less 8 are 36, plus 2
        // bytes per mono frame, here 36 + 264600.
        put(36 + frames * 2, 4);
        std::fputs("WAVEfmt ", f);
        // The 16-byte format block follows in fixed order: PCM, one channel, the rate, bytes per
        // second (44100 * 2), bytes per frame, bits per sample.
        put(16, 4);
        put(1, 2);
        put(1, 2);
        put(44100, 4);
        put(88200, 4);
        put(2, 2);
        put(16, 2);
        std::fputs("data", f);
        put(frames * 2, 4);
        for (uint32_t i = 0; i < frames; ++i) {
            const double v = 0.5 * std::sin(2 * std::numbers::pi * 997.0 * i / 44100.0);
            // Going through int16_t first gives the two's complement form, and the mask drops the
            // sign extension: -1 becomes FFFFFFFF and then FFFF.
            put(static_cast<uint32_t>(static_cast<int16_t>(std::lround(v * 32767))) & 0xFFFF, 2);
        }
        // Closing flushes the buffered samples; the senders open this file by its path later on.
        std::fclose(f);
    }
    const std::string rec = file("recorded.wav");

    startEngine({"--pin", "2468"});
    ChildProcess meter;
    ASSERT_TRUE(meter.start(
        processEnv().command("wrenvox-meter", {"--record", programPath(processEnv().wine, rec), "--seconds", "2"})));
    ASSERT_TRUE(meter.waitForOutput("[meter] Attached to the ring", 30s)) << meter.out() << meter.err();

    // A wrong PIN: refused with its exit code, and not a frame reaches the ring.
    ChildProcess wrong;
    ASSERT_TRUE(wrong.start(processEnv().command("wrenvox-send", {programPath(processEnv().wine, tone)}),
                            {"WRENVOX_PIN=1111"}));
    EXPECT_EQ(wrong.wait(30s), 3) << wrong.out() << wrong.err();
    EXPECT_NE(wrong.err().find("rejected the PIN (hello_err)"), std::string::npos) << wrong.err();
    // Read before the sender with the right PIN starts, so a write index of 0 speaks for the
    // refused one alone.
    const RingSnapshot untouched = dumpRing(1);
    ASSERT_TRUE(untouched.ok);
    EXPECT_EQ(untouched.writeIndex, 0u);

    ChildProcess send;
    ASSERT_TRUE(send.start(processEnv().command("wrenvox-send", {programPath(processEnv().wine, tone), "--mode", "0"}),
                           {"WRENVOX_PIN=2468"}));
    ASSERT_EQ(send.wait(30s), 0) << send.out() << send.err();
    EXPECT_NE(send.out().find("[send] Paired with the engine"), std::string::npos) << send.out();
    EXPECT_TRUE(engine.waitForOutput("[engine] Mode 0 ??jitter target 2 packets\n", 10s)) << engine.out();
    EXPECT_NE(engine.out().find("[engine] Client connected and authenticated"), std::string::npos) << engine.out();
    // 3 s at 44.1 kHz are 144000 frames at 48 kHz: exactly 150 packets.
    EXPECT_NE(send.out().find("Sent 150 packets"), std::string::npos) << send.out();
    ASSERT_EQ(meter.wait(30s), 0) << meter.out() << meter.err();
    // The meter stops after 2 s of a 3 s tone, so the recording ends inside the tone and can be
    // checked up to its last frame.
    EXPECT_NE(meter.out().find("Recorded 96000 frames (2.00 s)"), std::string::npos) << meter.out();
    EXPECT_EQ(meter.err().find("overrun"), std::string::npos) << meter.err();
    endEngine();

    const Recording r = readWav(rec);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.audio.channels, 2);
    ASSERT_EQ(r.audio.rate, 48000);
    // Must hold before the loops below, which index up to frame 95999 without further checks.
    ASSERT_EQ(r.audio.frames(), 96000u);
    const auto& s = r.audio.samples;
    // Past the decoder's start-up, every period of the tone has its length: no gap,
    // no repeated block, no drift in pitch.
    for (size_t i = 960; i < 96000; ++i) {
        ASSERT_EQ(s[2 * i], s[2 * i + 1]) << "mono source, both channels alike, frame " << i;
    }
    const Channel left(s);
    // About 48.14 frames, so a 960-frame packet is 19.94 periods. A dropped or repeated packet
    // therefore shifts the tone by about 2.9 frames, more than the 1.5 allowed below.
    const double period = 48000.0 / 997.0;
    const std::vector<size_t> up = risingZeroCrossings(left, 959, 96000);
    // The 95041 frames hold about 1974 periods; the bound makes sure that the loop below really
    // covers the recording.
    ASSERT_GT(up.size(), 1900u);
    for (size_t k = 1; k < up.size(); ++k) {
        // Crossings fall on whole frames, so sound periods come out as 48 or 49; the tolerance
        // lets 47 to 49 through.
        ASSERT_NEAR(static_cast<double>(up[k] - up[k - 1]), period, 1.5) << "period ending at frame " << up[k];
    }
    // Measured over the whole stretch, this catches a small steady error in pitch that the
    // tolerance for single periods would let pass.
    EXPECT_NEAR(frequency(left, 959, 96000), 997.0, 1.0);
    // The level goes in at amplitude 0.5, an RMS of 0.354 or -9.03 dB, and must come out within
    // half a decibel of that.
    EXPECT_NEAR(20 * std::log10(rms(left, 960, 96000)), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.5);
}

}  // namespace
