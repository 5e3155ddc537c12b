#pragma once

// wrenvox-meter's command line.

#include <string>
#include <vector>

enum MeterExit : int {
    kMeterOk = 0,
    kMeterFailed = 1,  // the recording could not be written
    kMeterUsage = 2,   // bad command line
};

struct MeterOptions {
    std::string recordPath;  // empty: no recording
    double seconds = 0;      // with a recording: seconds of audio; otherwise run time; 0: until Ctrl+C
    bool json = false;
    int intervalMs = 100;  // one display update or JSON line per interval
    int stallMs = 500;     // writeIndex unchanged this long: stalled
    bool help = false;
    bool version = false;
};

// Parses argv[1..]; false with a message in `error` for a bad command line.
[[nodiscard]] bool parseMeterOptions(const std::vector<std::string>& args, MeterOptions& out, std::string& error);

// The --help text, for standard output.
std::string meterUsageText();
