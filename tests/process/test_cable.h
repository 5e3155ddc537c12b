#pragma once

// The cable of the test audio server (scripts/test-audio-server.sh), for tests
// that play through it: how a program finds the server, and recordings of what
// reached the cable, taken from its monitor with parec.

#include <memory>
#include <string>
#include <vector>

#include "process/child_process.h"
#include "support/tone_analysis.h"

// What the cable's monitor recorded: interleaved stereo float frames at 48 kHz.
struct Recording {
    std::vector<float> samples;
    size_t frames() const { return samples.size() / 2; }
    float at(size_t frame, int channel) const { return samples[2 * frame + static_cast<size_t>(channel)]; }
    float left(size_t frame) const { return at(frame, 0); }
    Channel channel(int index) const { return Channel(samples, 2, index); }
};

class TestCable {
public:
    // The server named by WRENVOX_TEST_AUDIO_DIR, if any.
    TestCable();
    bool available() const { return !dir_.empty(); }
    const std::string& dir() const { return dir_; }
    // The environment entry that points a program's libpulse (native or in Wine) at the server.
    std::vector<std::string> env() const;

    // Starts recording the monitor into a file at the recorder's latency (0:
    // parec's default, two seconds), and gives it a moment to start.
    void startRecording(int latencyMs = 20);
    Recording stopRecording();

private:
    std::string dir_;
    std::unique_ptr<ChildProcess> recorder_;
    std::string file_;
};
