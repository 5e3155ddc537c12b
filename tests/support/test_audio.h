#pragma once

#include <cstdlib>
#include <string>

// The headless audio server that scripts/test-audio-server.sh starts for the cable
// tests: its directory, or empty when none was started for this run.
inline std::string testAudioDir() {
    const char* dir = std::getenv("WRENVOX_TEST_AUDIO_DIR");
    return dir ? dir : "";
}

inline constexpr const char* kNoTestAudioServer =
    "no test audio server: start one with scripts/test-audio-server.sh start DIR "
    "and set WRENVOX_TEST_AUDIO_DIR=DIR (scripts/test.sh does both)";
