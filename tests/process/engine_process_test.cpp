// The real engine binary, driven from outside: datagrams on 127.0.0.1:47810, the
// ring read by a second process, console lines, exit codes and shutdown.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "net/socket_ops.h"
#include "process/process_env.h"
#include "support/opus_stream.h"

using namespace std::chrono_literals;

namespace {

// Without a PIN every sender is entitled, so the first pass reports a pairing.
const std::string kPaired = "[engine] Client connected and authenticated, resetting jitter buffer\n";

std::string startupLines() {
    return "[engine] UDP audio listening on port 47810\n[engine] Control server listening on port 47811\n" +
           kEngineReady;
}

class EngineProcess : public EngineTest {};

TEST_F(EngineProcess, StreamWithLossesReachesTheRingAsTheReferenceDecodeDoes) {
    startEngine();

    const int count = 40;
    const SeqNo first = 1000;
    const auto packets = encodeOpus(makeTone(count * 960));
    std::vector<bool> lost(count, false);
    for (int i : {5, 20, 21}) lost[i] = true;
    std::vector<std::vector<uint8_t>> datagrams;
    for (int i = 0; i < count; ++i) {
        if (!lost[i]) datagrams.push_back(makeDatagram(first + i, packets[i]));
    }
    sendDatagrams(datagrams);

    const RingSnapshot snap = waitForRing(count * 960);
    ASSERT_TRUE(snap.ok) << "the ring could not be read";
    // One 20 ms block per sequence number, the lost ones concealed.
    EXPECT_EQ(snap.writeIndex, uint64_t{count * 960});
    EXPECT_EQ(snap.reserved, 0u);
    ASSERT_EQ(snap.first, 0u);

    const std::vector<float> reference = referenceDecode(packets, lost);
    ASSERT_EQ(snap.frames.size(), reference.size());
    double worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        const double d = std::fabs(snap.frames[i] - reference[i]);
        if (d > worst) worst = d, worstAt = i;
    }
    // Native decodes match bit for bit; the Windows libopus is another build of the
    // same source whose float kernels may round differently.
    EXPECT_LE(worst, processEnv().windows() ? 1e-3 : 0.0) << "at sample " << worstAt;

    endEngine();
    // The lost packets were waited for until their deadlines (the rest had all
    // arrived long before), then concealed.
    EXPECT_EQ(engine.out(), startupLines() + kPaired + "[engine] Shutting down.\n" +
                                "[engine] Losses: 0 waited for and played, 3 lost at the deadline, 0 lost while the "
                                "stream stopped, 0 recovered by FEC, 3 concealed\n");
    EXPECT_EQ(engine.err(), noCableStderr());
}

TEST_F(EngineProcess, ASecondSenderAfterTheFirstWentQuietStartsAFreshStream) {
    // Without a PIN there is no pairing edge between two senders; the second one,
    // from a socket of its own and numbering from 0 again, is still a new stream.
    startEngine();
    const auto first = encodeOpus(makeTone(40 * 960));
    std::vector<std::vector<uint8_t>> datagrams;
    for (int i = 0; i < 40; ++i) datagrams.push_back(makeDatagram(1000 + i, first[i]));
    sendDatagrams(datagrams);
    ASSERT_EQ(waitForRing(40 * 960).writeIndex, uint64_t{40 * 960});
    std::this_thread::sleep_for(1500ms);  // longer than the source latch's second of silence

    const auto second = encodeOpus(makeTone(30 * 960, 0.3f, 123));
    SocketHandle s = sock::openUdp();
    for (int i = 0; i < 30; ++i) {
        const auto d = makeDatagram(static_cast<SeqNo>(i), second[i]);
        sock::sendDatagram(s, d.data(), d.size(), sock::kLoopback, kEnginePort);
        std::this_thread::sleep_for(2ms);
    }
    sock::close(s);
    const RingSnapshot snap = waitForRing(70 * 960);
    ASSERT_TRUE(snap.ok);
    ASSERT_EQ(snap.writeIndex, uint64_t{70 * 960}) << "the second stream was held back as late";
    ASSERT_LE(snap.first, uint64_t{40 * 960});
    // Its first block is what a fresh decoder makes: nothing of the first stream's state.
    const std::vector<float> reference = referenceDecode(second, std::vector<bool>(30, false));
    const size_t at = static_cast<size_t>(40 * 960 - snap.first) * 2;
    double worst = 0;
    for (size_t i = 0; i < reference.size(); ++i)
        worst = std::max(worst, double{std::fabs(snap.frames[at + i] - reference[i])});
    EXPECT_LE(worst, processEnv().windows() ? 1e-3 : 0.0);

    endEngine();
}

TEST_F(EngineProcess, ConsoleEventsEndTheLoopInOrder) {
    // Under Wine only SIGINT reaches the console handler (as Ctrl+C); the others kill
    // a Wine process outright.
    std::vector<int> signals = {SIGINT};
    if (!processEnv().windows()) signals.insert(signals.end(), {SIGTERM, SIGHUP});
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        startEngine();
        std::this_thread::sleep_for(100ms);
        engine.signal(sig);
        EXPECT_EQ(engine.wait(10s), 0);
        EXPECT_EQ(engine.out(), startupLines() + kPaired + "[engine] Shutting down.\n");
        EXPECT_EQ(engine.err(), noCableStderr());
    }
}

TEST_F(EngineProcess, TakenUdpPortEndsStartUpWithExitCode1) {
    SocketHandle holder = sock::openUdp();
    ASSERT_TRUE(sock::bind(holder, sock::kAnyAddress, kEnginePort));
    expectStartUpEndsOnTakenPort({}, "[engine] ERROR: UdpReceiver::bind(47810) failed\n", "UDP port 47810");
    sock::close(holder);
    EXPECT_EQ(engine.out(), "");
}

TEST_F(EngineProcess, ForeignSharedMemoryObjectTooSmallIsRefusedWithoutACrash) {
    if (processEnv().windows()) GTEST_SKIP() << "POSIX shared memory only";
    ASSERT_TRUE(placeForeignRing());
    ASSERT_TRUE(engine.start(processEnv().command("wrenvox-engine"), noCableEnv()));
    EXPECT_EQ(engine.wait(30s), 1) << "a SIGBUS shows as 135";
    EXPECT_EQ(engine.err(),
              "[engine] ERROR: WVRing_OpenWriter failed\n"
              "[engine] ERROR: the existing shared-memory object /dev/shm/wrenvox_ring is 4096 bytes, smaller than "
              "the ring's 384016, so it is not this engine's ring (left by another program or an old version); "
              "remove it with: rm /dev/shm/wrenvox_ring\n");
    EXPECT_EQ(engine.out(), "");
}

// A PIN the user tried to give must never leave pairing silently off; other
// unknown arguments are still ignored, but named.
TEST_F(EngineProcess, ArgumentsThatLookLikeAPinStopStartUpAndUnknownOnesAreNamed) {
    const std::string equalsForm =
        "[engine] ERROR: argument \"--pin=...\" is not understood: give the PIN as the next argument, as in "
        "--pin 1234 (not starting without the pairing asked for)\n";
    const std::string trailing =
        "[engine] ERROR: --pin is the last argument and has no PIN after it; give it as --pin 1234 "
        "(not starting without the pairing asked for)\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{"--pin=1234"}, equalsForm},
        {{"--pin"}, trailing},
        {{"--pin", "1234", "--pin"}, trailing},
        // Warnings first, then the errors; nothing was started, so no sink lines.
        {{"--pin=", "extra"},
         "[engine] WARN: ignoring unknown argument \"extra\" (the engine takes --pin PIN, --loss-decision immediate|deadline, --help and --version)\n" +
             equalsForm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        ChildProcess run;
        ASSERT_TRUE(run.start(processEnv().command("wrenvox-engine", c.args), noCableEnv()));
        EXPECT_EQ(run.wait(30s), 1);
        EXPECT_EQ(run.err(), c.err);
        EXPECT_EQ(run.out(), "");
        EXPECT_EQ(run.err().find("1234\""), std::string::npos) << "the PIN is never echoed";
    }

    startEngine({"--verbose", "--pin", "2468", "-x"});
    EXPECT_EQ(engine.err(),
              "[engine] WARN: ignoring unknown argument \"--verbose\" (the engine takes --pin PIN, --loss-decision "
              "immediate|deadline, --help and --version)\n"
              "[engine] WARN: ignoring unknown argument \"-x\" (the engine takes --pin PIN, --loss-decision "
              "immediate|deadline, --help and --version)\n" +
                  noCableStderr());
    EXPECT_NE(engine.out().find("[engine] PIN pairing enabled\n"), std::string::npos);
    endEngine();
}

TEST_F(EngineProcess, VersionPrintsOneLineAndExits) {
    ASSERT_TRUE(engine.start(processEnv().command("wrenvox-engine", {"--version"}), noCableEnv()));
    EXPECT_EQ(engine.wait(30s), 0);
    EXPECT_EQ(engine.out().rfind("wrenvox-engine ", 0), 0u) << engine.out();
    EXPECT_EQ(std::count(engine.out().begin(), engine.out().end(), '\n'), 1);
    EXPECT_EQ(engine.err(), "");
}

TEST_F(EngineProcess, NewRingIsOwnerOnly) {
    if (processEnv().windows()) GTEST_SKIP() << "POSIX shared memory only";
    startEngine();
    struct stat st {};
    ASSERT_EQ(stat("/dev/shm/wrenvox_ring", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 384016);
    endEngine();
}

}  // namespace
