// The real engine binary, driven from outside: datagrams on 127.0.0.1:47810, the
// ring read by a second process, console lines, exit codes and shutdown.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "net/socket_ops.h"
#include "process/process_env.h"
#include "support/opus_stream.h"

using namespace std::chrono_literals;

namespace {

const std::string kReady = "[engine] Pipeline ready. Entering main loop.\n";
// Without a PIN every sender is entitled, so the first pass reports a pairing.
const std::string kPaired = "[engine] Client connected and authenticated, resetting jitter buffer\n";

std::string startupLines() {
    return "[engine] UDP audio listening on port 47810\n[engine] Control server listening on port 47811\n" + kReady;
}

class EngineProcess : public FixedResourcesTest {
protected:

    void startEngine(const std::vector<std::string>& args = {}) {
        ASSERT_TRUE(engine.start(processEnv().command("wrenvox-engine", args), noCableEnv()));
        ASSERT_TRUE(engine.waitForOutput(kReady, 30s)) << "stdout: " << engine.out() << "\nstderr: " << engine.err();
    }

    ChildProcess engine;
};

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

    engine.signal(SIGINT);
    EXPECT_EQ(engine.wait(10s), 0);
    // The lost packets were waited for until their deadlines (the rest had all
    // arrived long before), then concealed.
    EXPECT_EQ(engine.out(), startupLines() + kPaired + "[engine] Shutting down.\n" +
                                "[engine] Losses: 0 waited for and played, 3 lost at the deadline, 0 lost while the "
                                "stream stopped, 0 recovered by FEC, 3 concealed\n");
    EXPECT_EQ(engine.err(), noCableStderr());
}

TEST_F(EngineProcess, ConsoleEventsEndTheLoopInOrder) {
    // Under Wine only SIGINT reaches the console handler (as Ctrl+C); the others kill
    // a Wine process outright.
    std::vector<int> signals = {SIGINT};
    if (!processEnv().windows()) signals.insert(signals.end(), {SIGTERM, SIGHUP});
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        ChildProcess run;
        ASSERT_TRUE(run.start(processEnv().command("wrenvox-engine"), noCableEnv()));
        ASSERT_TRUE(run.waitForOutput(kReady, 30s)) << run.err();
        std::this_thread::sleep_for(100ms);
        run.signal(sig);
        EXPECT_EQ(run.wait(10s), 0);
        EXPECT_EQ(run.out(), startupLines() + kPaired + "[engine] Shutting down.\n");
        EXPECT_EQ(run.err(), noCableStderr());
    }
}

TEST_F(EngineProcess, TakenUdpPortEndsStartUpWithExitCode1) {
    SocketHandle holder = sock::openUdp();
    ASSERT_TRUE(sock::bind(holder, sock::kAnyAddress, kEnginePort));
    ASSERT_TRUE(engine.start(processEnv().command("wrenvox-engine"), noCableEnv()));
    EXPECT_EQ(engine.wait(30s), 1);
    sock::close(holder);
    EXPECT_EQ(engine.err(), noCableStderr() + "[engine] ERROR: UdpReceiver::bind(47810) failed\n");
    EXPECT_EQ(engine.out(), "");
}

TEST_F(EngineProcess, ForeignSharedMemoryObjectTooSmallIsRefusedWithoutACrash) {
    if (processEnv().windows()) GTEST_SKIP() << "POSIX shared memory only";
    const int fd = shm_open("/wrenvox_ring", O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
    ASSERT_TRUE(engine.start(processEnv().command("wrenvox-engine"), noCableEnv()));
    EXPECT_EQ(engine.wait(30s), 1) << "a SIGBUS shows as 135";
    EXPECT_EQ(engine.err(), "[engine] ERROR: WVRing_OpenWriter failed\n");
    EXPECT_EQ(engine.out(), "");
}

TEST_F(EngineProcess, NewRingIsOwnerOnly) {
    if (processEnv().windows()) GTEST_SKIP() << "POSIX shared memory only";
    startEngine();
    struct stat st {};
    ASSERT_EQ(stat("/dev/shm/wrenvox_ring", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 384016);
    engine.signal(SIGINT);
    EXPECT_EQ(engine.wait(10s), 0);
}

}  // namespace
