/*
 * Holds the test program's main, which fills one shared environment from the command line, and the
 * helpers that turn it into commands for child processes. The engine is driven from outside:
 * datagrams go in over loopback UDP, and its ring is read back through a file that a separate dump
 * program writes. The fixture methods start the engine, wait for its ready line and end it by
 * signal.
 */
#include "process/process_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "net/socket_ops.h"
#include "output/shared_mapping.h"
#include "output/wv_ring.h"

namespace {

// Written only by main, before RUN_ALL_TESTS; everything else reads it.
ProcessEnv g_env;

// Probes by binding and closes the socket at once, so the answer holds only for that moment. A
// socket that cannot be opened counts as a taken port.
bool portFree(bool udp, uint16_t port) {
    SocketHandle s = udp ? sock::openUdp() : sock::openTcp();
    // The control port is checked the way the engine binds it: connections that an
    // earlier engine closed linger in TIME_WAIT and block only binds without reuse.
    if (!udp && s != kNoSocket) sock::setReuseAddress(s);
    const bool ok = s != kNoSocket && sock::bind(s, sock::kAnyAddress, port);
    sock::close(s);
    return ok;
}

}  // namespace

std::string ProcessEnv::program(const std::string& name) const {
    return binDir + "/" + name + (windows() ? ".exe" : "");
}

std::vector<std::string> ProcessEnv::command(const std::string& name, const std::vector<std::string>& args) const {
    return programCommand(wine, program(name), args);
}

const ProcessEnv& processEnv() { return g_env; }

std::string enginePortsTaken() {
    if (!portFree(true, kEnginePort)) return "UDP port 47810 is already taken by another process on this machine";
    if (!portFree(false, kControlPort)) return "TCP port 47811 is already taken by another process on this machine";
    return {};
}

// The process id keeps test programs running side by side apart; within one run the same name
// gives the same path again. An empty TMPDIR counts as unset.
std::string tempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/wrenvox-test-" + std::to_string(::getpid()) + "-" + name;
}

std::vector<std::string> noCableEnv() {
    // libpulse, natively and inside Wine, connects only where PULSE_SERVER points.
    return {"PULSE_SERVER=unix:/nonexistent/wrenvox-no-audio-server"};
}

// Tests compare this text exactly with the engine's stderr or its beginning, so wording and line
// order must follow the engine's messages.
std::string noCableStderr() {
    // Wine falls back to its ALSA driver, whose one device is no cable.
    if (g_env.windows()) {
        return "[engine] VB-Cable not found ??render to CABLE Input unavailable\n"
               "[engine] WARN: VB-Cable not found ??install from https://vb-audio.com/Cable/; level meter only\n";
    }
    return "[engine] PulseAudio server not reachable ??render to CABLE Input unavailable\n"
           "[engine] WARN: no audio server answers at PULSE_SERVER=unix:/nonexistent/wrenvox-no-audio-server; "
           "start one there, or unset PULSE_SERVER, and restart the engine\n"
           "[engine] WARN: CABLE Input sink not found ??level meter only; create the cable with: "
           "pactl load-module module-null-sink sink_name=cable_input rate=48000 format=float32le channels=2 "
           "\"sink_properties='device.description=\\\"CABLE Input\\\"'\"\n";
}

// The file holds four 64-bit words (write index, reserved, first frame, frame count), then two
// floats per frame: a count of 960 means 1920 samples. ok becomes true only when all of them were
// read.
RingSnapshot dumpRing(uint64_t frames) {
    RingSnapshot snap;
    const std::string file = tempPath("ring.bin");
    std::vector<std::string> args = {programPath(g_env.wine, file)};
    if (frames) args.push_back(std::to_string(frames));
    ChildProcess dump;
    if (!dump.start(g_env.command("wv-ring-dump", args)) || dump.wait(std::chrono::seconds(20)) != 0) return snap;
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return snap;
    uint64_t head[4];
    if (std::fread(head, sizeof head, 1, f) == 1) {
        snap.writeIndex = head[0];
        snap.reserved = head[1];
        snap.first = head[2];
        snap.frames.resize(head[3] * 2);
        snap.ok = std::fread(snap.frames.data(), sizeof(float), snap.frames.size(), f) == snap.frames.size();
    }
    std::fclose(f);
    std::remove(file.c_str());
    return snap;
}

// The time limit is checked between dumps, so there is at least one. On a timeout the last dump
// may have ok false or too few frames, which callers must check.
RingSnapshot waitForRing(uint64_t frames) {
    RingSnapshot snap;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    do {
        snap = dumpRing();
        if (snap.ok && snap.writeIndex >= frames) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return snap;
}

void removeStaleRing() {
    if (!g_env.windows()) SharedMapping_Unlink(kWVRingName);
}

bool placeForeignRing() {
    // O_EXCL makes this fail when the name exists, so an existing ring is never resized.
    const int fd = shm_open("/wrenvox_ring", O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    const bool sized = ftruncate(fd, 4096) == 0;
    // The object stays under its name after the close, until it is unlinked.
    close(fd);
    return sized;
}

void EngineTest::startEngine(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    ASSERT_TRUE(engine.start(g_env.command("wrenvox-engine", args), env));
    // Datagrams sent before the engine has bound its port would be lost, hence the wait.
    ASSERT_TRUE(engine.waitForOutput(kEngineReady, std::chrono::seconds(30)))
        << "stdout: " << engine.out() << "\nstderr: " << engine.err();
}

void EngineTest::endEngine() {
    // SIGINT lets the engine shut down by itself, so tests can read the lines it prints while
    // ending.
    engine.signal(SIGINT);
    EXPECT_EQ(engine.wait(std::chrono::seconds(10)), 0) << "stdout: " << engine.out() << "\nstderr: " << engine.err();
}

void EngineTest::expectStartUpEndsOnTakenPort(const std::vector<std::string>& args, const std::string& failedLine,
                                              const std::string& port) {
    ASSERT_TRUE(engine.start(g_env.command("wrenvox-engine", args), noCableEnv()));
    EXPECT_EQ(engine.wait(std::chrono::seconds(30)), 1);
    const std::string failed = noCableStderr() + failedLine;
    // Must stop here on a mismatch: substr below throws when stderr is shorter than the expected
    // text.
    ASSERT_EQ(engine.err().substr(0, failed.size()), failed);
    const std::string reason = engine.err().substr(failed.size());
    EXPECT_EQ(reason.rfind("[engine] ERROR: " + port + " is already in use (", 0), 0u) << reason;
    EXPECT_NE(reason.find("): another wrenvox-engine may be running;"), std::string::npos) << reason;
    EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 1) << reason;
}

void sendDatagrams(const std::vector<std::vector<uint8_t>>& datagrams, uint16_t port,
                   std::chrono::milliseconds spacing) {
    // One socket for the whole run, as a real sender keeps its port: the engine
    // follows one source and takes a new one only after a pairing edge or a pause.
    static SocketHandle s = sock::openUdp();
    for (const auto& d : datagrams) {
        sock::sendDatagram(s, d.data(), d.size(), sock::kLoopback, port);
        // Also sleeps after the last datagram: 30 of them at 5 ms take at least 150 ms.
        std::this_thread::sleep_for(spacing);
    }
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest has already removed its own flags. The bound guarantees that an option has a
    // value after it, and unknown arguments are ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--bin-dir") == 0) g_env.binDir = argv[++i];
        else if (std::strcmp(argv[i], "--wine") == 0) g_env.wine = argv[++i];
    }
    if (g_env.binDir.empty()) {
        std::fprintf(stderr, "usage: process_tests --bin-dir DIR [--wine WRAPPER] [gtest flags]\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
