#pragma once

// What the process tests drive, from their command line:
//   process_tests --bin-dir DIR [--wine WRAPPER] [gtest flags]
// DIR holds the programs (with .exe names when a Wine wrapper is given).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/child_process.h"

struct ProcessEnv {
    std::string binDir;
    std::string wine;  // empty for native programs

    bool windows() const { return !wine.empty(); }
    std::string program(const std::string& name) const;
    std::vector<std::string> command(const std::string& name, const std::vector<std::string>& args = {}) const;
};

const ProcessEnv& processEnv();

constexpr uint16_t kEnginePort = 47810;
constexpr uint16_t kControlPort = 47811;
inline const std::string kEngineReady = "[engine] Pipeline ready. Entering main loop.\n";

// An empty string when both engine ports are free on this machine, otherwise a
// message naming the port that something else already holds.
std::string enginePortsTaken();

// The newest frames in the ring, as a second process reads them.
struct RingSnapshot {
    bool ok = false;
    uint64_t writeIndex = 0;
    uint64_t reserved = 0;
    uint64_t first = 0;
    std::vector<float> frames;  // interleaved stereo, frames [first, writeIndex)
};
RingSnapshot dumpRing(uint64_t frames = 0);
// Dumps the ring until its writeIndex reaches `frames` or 15 s have passed; the last dump.
RingSnapshot waitForRing(uint64_t frames);

// Removes a ring left over by an earlier run, where rings outlive their processes.
void removeStaleRing();
// Puts a 4096-byte shared-memory object where the ring belongs, as another program
// might (POSIX only); false when it could not.
bool placeForeignRing();

// Sends datagrams to 127.0.0.1:port, always from the same socket (one source).
void sendDatagrams(const std::vector<std::vector<uint8_t>>& datagrams, uint16_t port = kEnginePort,
                   std::chrono::milliseconds spacing = std::chrono::milliseconds(2));

std::string tempPath(const std::string& name);

// Environment entries for a child that must find no audio server and so no cable,
// whatever runs on this machine, and the lines the engine then prints on stderr.
std::vector<std::string> noCableEnv();
std::string noCableStderr();

// For tests that start programs on the engine's fixed ports or use the ring: fails
// clearly when something else holds a port, and starts and ends without a ring.
class FixedResourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string taken = enginePortsTaken();
        ASSERT_TRUE(taken.empty()) << taken << "; stop it and run the tests again";
        removeStaleRing();
    }
    void TearDown() override { removeStaleRing(); }
};

// For tests of the engine process: one at a time, on the fixed ports, its console
// output in `engine` for the test to check.
class EngineTest : public FixedResourcesTest {
protected:
    // Starts a fresh engine (one still running is killed) with `env` on top of this
    // process's environment, and waits until its pipeline is ready.
    void startEngine(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = noCableEnv());
    // Ends the engine as Ctrl+C does; it must exit with code 0 within 10 s.
    void endEngine();
    // Runs the engine with a port that something else holds: start-up must end with
    // exit code 1, the line of the call that failed, and then the system's reason
    // in one line that names the port (`port`, as "UDP port 47810") and the cure.
    void expectStartUpEndsOnTakenPort(const std::vector<std::string>& args, const std::string& failedLine,
                                      const std::string& port);

    ChildProcess engine;
};
