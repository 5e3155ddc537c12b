/*
 * Turns a control line into a jitter target by searching for fixed text, without parsing JSON.
 * Target and status text change first; the optional limit then governs only the printing.
 */
#include "engine/mode_command.h"

#include <cstdio>
#include <string>

#include "audio/jitter_buffer.h"
#include "net/control_server.h"

namespace {

constexpr std::string_view kModeType = "\"t\":\"mode\"";
constexpr std::string_view kModeKey = "\"mode\":";
// Indexed by the mode digit, so its length must match the range check in applyModeCommand.
constexpr int kTargetForMode[] = {2, 4, 8};

}  // namespace

void applyModeCommand(std::string_view line, JitterBuffer& jitter, ControlServer& control, LineRateLimit* printLimit) {
    if (line.find(kModeType) == std::string_view::npos) return;
    // The last key wins: "mode":0 followed by "mode":2 selects mode 2.
    const size_t key = line.rfind(kModeKey);
    if (key == std::string_view::npos) return;
    size_t i = key + kModeKey.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return;
    // Only this one byte is read: "10" selects mode 1.
    if (line[i] < '0' || line[i] > '2') return;
    const int mode = line[i] - '0';
    const int target = kTargetForMode[mode];
    jitter.setTarget(target);
    control.setStatusText("{\"jitterTarget\":" + std::to_string(target) + "}");
    if (printLimit) {
        const LineRateLimit::Clock::time_point now = LineRateLimit::Clock::now();
        // Comes before allow so that the count of omitted lines is printed ahead of the new mode
        // line.
        reportModeLinesLeftOut(*printLimit, now);
        if (!printLimit->allow(now)) return;
    }
    std::printf("[engine] Mode %d ??jitter target %d packets\n", mode, target);
    std::fflush(stdout);
}

void reportModeLinesLeftOut(LineRateLimit& printLimit, LineRateLimit::Clock::time_point now) {
    const uint64_t n = printLimit.takeLeftOut(now);
    if (n == 0) return;
    std::printf("[engine] %llu more mode line%s not shown (too many at once)\n", static_cast<unsigned long long>(n),
                n == 1 ? "" : "s");
    std::fflush(stdout);
}
