/*
 * Points programs at the test audio server and records its cable by running parec into a temporary
 * file. Stopping ends that child first, then loads the whole file and deletes it.
 */
#include "process/test_cable.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "process/process_env.h"
#include "support/test_audio.h"

TestCable::TestCable() : dir_(testAudioDir()) {}

std::vector<std::string> TestCable::env() const { return {"PULSE_SERVER=unix:" + dir_ + "/pulse/native"}; }

void TestCable::startRecording(int latencyMs) {
    recorder_ = std::make_unique<ChildProcess>();
    file_ = tempPath("monitor.raw");
    std::vector<std::string> argv = {
        "parec", "-d", "cable.monitor", "--raw", "--format=float32le", "--rate=48000", "--channels=2", file_};
    // Inserted before the last argument, so the file name stays last.
    if (latencyMs > 0) argv.insert(argv.end() - 1, "--latency-msec=" + std::to_string(latencyMs));
    ASSERT_TRUE(recorder_->start(argv, env()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

Recording TestCable::stopRecording() {
    Recording r;
    // Without a started recording the result is empty.
    if (!recorder_) return r;
    recorder_->signal(SIGINT);
    // Reading waits for parec's exit, so its last samples are in the file.
    recorder_->wait(std::chrono::seconds(10));
    recorder_.reset();
    std::ifstream in(file_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Drops a partial sample: 10 bytes give 2 floats.
    r.samples.resize(bytes.size() / sizeof(float));
    std::memcpy(r.samples.data(), bytes.data(), r.samples.size() * sizeof(float));
    std::remove(file_.c_str());
    return r;
}
