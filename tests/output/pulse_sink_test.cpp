// PulseSink against the real test audio server (scripts/test-audio-server.sh): the
// cable "CABLE Input (test)" behind the decoys "Speakers" and "cable input".

#include "output/pulse_sink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "output/sink_backends.h"
#include "support/opus_stream.h"
#include "support/test_audio.h"

using namespace std::chrono_literals;

namespace {

// A test that changes the shared server (loads a module, suspends or removes the cable) queues the
// commands that restore it, and TearDown runs them even after a failed ASSERT has left the test
// body.
class PulseSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        audioDir = testAudioDir();
        // A skip in SetUp also skips the test body, but TearDown still runs; cleanup is empty
        // then, so no command goes out with an empty server.
        if (audioDir.empty()) GTEST_SKIP() << kNoTestAudioServer;
        server = "unix:" + audioDir + "/pulse/native";
        ::setenv("PULSE_SERVER", server.c_str(), 1);
    }
    void TearDown() override {
        // In list order, which matters where one command must precede another. EXPECT keeps the
        // loop going, so one failed command does not stop the rest.
        for (const std::string& command : cleanup) EXPECT_EQ(shell(command), 0) << command;
    }

    int shell(const std::string& command) {
        // The address comes from the member, not from this process's PULSE_SERVER, which one test
        // points at a server that does not exist; the prefix still leads the command to the real
        // one. Only stdout is discarded, so a command's error text stays in the test's output.
        return std::system(("PULSE_SERVER='" + server + "' " + command + " >/dev/null").c_str());
    }
    void audio(const std::string& action) {
        const std::string script = "bash " WRENVOX_SOURCE_DIR "/scripts/test-audio-server.sh ";
        ASSERT_EQ(shell(script + action + " '" + audioDir + "'"), 0);
    }

    std::string audioDir;
    std::string server;
    std::vector<std::string> cleanup;
};

TEST_F(PulseSinkTest, ConnectsToTheFirstCableInServerOrder) {
    // A second cable after the first: the first one in the server's order wins.
    ASSERT_EQ(shell("pactl load-module module-null-sink sink_name=second_cable "
                    "\"sink_properties='device.description=\\\"Second CABLE Input\\\"'\""),
              0);
    // load-module's output, the module's number, went to /dev/null, so the number is looked up
    // again by the sink's name: awk prints the first column of the matching line.
    cleanup.push_back("pactl unload-module $(pactl list short modules | awk '/sink_name=second_cable/ {print $1}')");
    PulseSink sink;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sink.connect());
    // 19200 frames are 400 ms at 48000 Hz. The line shows the sink's description, while sinkName()
    // gives the server's short name for it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[engine] PulseAudio sink connected to CABLE Input (19200 frames @ 48000 Hz)\n");
    EXPECT_EQ(sink.sinkName(), "cable") << "neither a decoy nor the later cable";
    EXPECT_EQ(sink.bufferFrames(), 19200u);
    // The second close must change nothing, and the write after it must return 0 rather than touch
    // a stream that is gone.
    sink.close();
    sink.close();
    EXPECT_FALSE(sink.connected());
    const std::vector<float> block = makeTone(960);
    EXPECT_EQ(sink.write(block.data(), 960), 0u) << "a closed sink writes nothing";
}

TEST_F(PulseSinkTest, FullBufferDropsTheBlockWhole) {
    // Suspended, the cable plays nothing, so its buffer fills and stays full.
    PulseSink sink;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sink.connect());
    testing::internal::GetCapturedStdout();
    // The stream is opened first, and the resume is queued only once the suspend has worked.
    ASSERT_EQ(shell("pactl suspend-sink cable 1"), 0);
    cleanup.push_back("pactl suspend-sink cable 0");

    const std::vector<float> block = makeTone(960);
    const std::vector<float> odd = makeTone(700);
    uint32_t queued = 0;
    // 400 ms hold 19200 frames: 27 blocks of 700 fill 18900, then 300 fit of the next.
    for (int i = 0; i < 27; ++i) queued += sink.write(odd.data(), 700);
    EXPECT_EQ(queued, 18900u);
    EXPECT_EQ(sink.write(block.data(), 960), 300u) << "the part that fits, the rest cut";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sink.write(block.data(), 960), 0u) << "full: dropped whole";
    EXPECT_TRUE(sink.connected()) << "a full buffer is no failure";
}

TEST_F(PulseSinkTest, NoCableAndNoServerFailWithinASecond) {
    audio("cable-down");
    cleanup.push_back("bash " WRENVOX_SOURCE_DIR "/scripts/test-audio-server.sh cable-up '" + audioDir + "'");
    struct Case {
        const char* name;
        std::string server;
        std::string line;
    };
    const Case cases[] = {
        {"only decoys", server,
         "[engine] CABLE Input sink not found in PulseAudio ??render to CABLE Input unavailable\n"},
        {"no server", "unix:/nonexistent/wrenvox-no-audio-server",
         "[engine] PulseAudio server not reachable ??render to CABLE Input unavailable\n"
         "[engine] WARN: no audio server answers at PULSE_SERVER=unix:/nonexistent/wrenvox-no-audio-server; "
         "start one there, or unset PULSE_SERVER, and restart the engine\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ::setenv("PULSE_SERVER", k.server.c_str(), 1);
        // A fresh sink for each case, made after PULSE_SERVER is set, so that no state of the
        // first attempt reaches the second.
        PulseSink sink;
        testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(sink.connect());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.line);
        const std::vector<float> block = makeTone(960);
        EXPECT_EQ(sink.write(block.data(), 960), 0u);
    }
}

TEST_F(PulseSinkTest, TheWarningsCommandCreatesACableTheSinkFinds) {
    // With the usual cable gone, the sink found below can only be the one the warning's command
    // makes.
    audio("cable-down");
    cleanup.push_back("bash " WRENVOX_SOURCE_DIR "/scripts/test-audio-server.sh cable-up '" + audioDir + "'");
    const std::string warning = PulseSink::kMissingWarning;
    const std::string marker = "create the cable with: ";
    const size_t at = warning.find(marker);
    ASSERT_NE(at, std::string::npos);
    // Takes the text between the marker and the warning's final newline: with the marker at 20,
    // its 23 characters and a warning of 50, the command starts at 43 and is 50 - 20 - 23 - 1 = 6
    // long.
    const std::string command = warning.substr(at + marker.size(), warning.size() - at - marker.size() - 1);
    ASSERT_EQ(shell(command), 0) << command;
    // Put in front of cable-up, so that the extra cable is gone before the usual one comes back.
    cleanup.insert(cleanup.begin(),
                   "pactl unload-module $(pactl list short modules | awk '/sink_name=cable_input/ {print $1}')");

    PulseSink sink;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(sink.connect());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sink.sinkName(), "cable_input");
}

TEST_F(PulseSinkTest, QueuedFramesFollowWhatWasWrittenAndWhatThenPlayed) {
    PulseSink sink;
    EXPECT_EQ(sink.queuedFrames(), -1) << "not connected";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sink.connect());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sink.queuedFrames(), 0) << "nothing written";

    // 200 ms at once, then watch the cable play them.
    const std::vector<float> block = makeTone(960);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(sink.write(block.data(), 960), 960u);
    const int64_t full = sink.queuedFrames();
    // 10 blocks are 9600 frames; one block either way is allowed, so 8640 to 10560, since the
    // cable may already play while the writes go in.
    EXPECT_GE(full, 9600 - 960) << "the server takes them in fast";
    EXPECT_LE(full, 9600 + 960);
    const auto start = std::chrono::steady_clock::now();
    int64_t lowest = full;
    int64_t highest = full;
    // 600 ms is three times the 200 ms written, so the buffer has time to run out. The extremes
    // are kept so that a wrong jump in any reading shows, not just in the last.
    while (std::chrono::steady_clock::now() - start < 600ms) {
        const auto before = std::chrono::steady_clock::now();
        const int64_t q = sink.queuedFrames();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 20ms) << "never waits for the server";
        ASSERT_GE(q, 0);
        lowest = std::min(lowest, q);
        highest = std::max(highest, q);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(highest, 9600 + 960);
    EXPECT_LT(lowest, 960) << "played out";
    sink.close();
    EXPECT_EQ(sink.queuedFrames(), -1);
}

// What the engine picks at start-up from this build's list: this sink where the
// cable is, and the null backend with this sink's warning where it is not.
TEST_F(PulseSinkTest, IsTheEnginesChoiceWhereTheCableIsAndOnlyThere) {
    testing::internal::CaptureStdout();
    SinkChoice found = connectSink(sinkBackends());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[engine] PulseAudio sink connected to CABLE Input (19200 frames @ 48000 Hz)\n");
    EXPECT_STREQ(found.sink->name(), PulseSink::kName);
    EXPECT_EQ(found.missingWarning, nullptr);
    found.sink->close();

    audio("cable-down");
    cleanup.push_back("bash " WRENVOX_SOURCE_DIR "/scripts/test-audio-server.sh cable-up '" + audioDir + "'");
    testing::internal::CaptureStderr();
    const SinkChoice missing = connectSink(sinkBackends());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[engine] CABLE Input sink not found in PulseAudio ??render to CABLE Input unavailable\n");
    // The choice falls to the null backend, yet the warning carried with it is that of the Pulse
    // sink that failed.
    EXPECT_FALSE(missing.sink->reachesCable());
    EXPECT_STREQ(missing.missingWarning, PulseSink::kMissingWarning);
}

}  // namespace
