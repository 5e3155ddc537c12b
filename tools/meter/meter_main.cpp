// wrenvox-meter: follows the engine's ring read-only and shows per-channel levels,
// records what it reads, or prints levels as JSON lines for scripts.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/console_ctrl.h"
#include "tools/common/mono_clock.h"
#include "tools/common/terminal.h"
#include "tools/meter/level_meter.h"
#include "tools/meter/meter_display.h"
#include "tools/meter/meter_options.h"
#include "tools/meter/meter_recorder.h"
#include "tools/meter/ring_watcher.h"
#include "wrenvox_version.h"

namespace {

constexpr int64_t kTick = 10 * kNanosPerMilli;

// Reads the ring every tick into the level meter and the recording, and shows
// the levels every interval, until Ctrl+C, `runUntil` (0: never) or a complete
// recording; the exit code.
int follow(const MeterOptions& o, RingWatcher& ring, MeterRecorder& recorder, MeterDisplay& display, int64_t start,
           int64_t runUntil) {
    const int64_t interval = int64_t{o.intervalMs} * kNanosPerMilli;
    LevelMeter meter;
    ChannelLevels lv[2];
    std::vector<float> chunk;
    int64_t nextReport = start + interval;
    uint64_t reportFrames = 0;
    int64_t next = monoNow();
    recorder.begin(next);
    while (running.load()) {
        const int64_t now = monoNow();
        while (ring.next(chunk)) {
            const size_t frames = recorder.wanted(chunk.size() / 2);
            meter.add(chunk.data(), frames);
            reportFrames += frames;
            if (!recorder.write(chunk.data(), frames)) return kMeterFailed;
            if (recorder.complete()) return kMeterOk;
        }
        ring.watchStall(now, o.stallMs);
        if (now >= nextReport) {
            meter.take(now, lv);
            display.levels(lv, ring.writeIndex(), reportFrames, ring.stalled(), ring.overruns(), now);
            reportFrames = 0;
            nextReport += interval;
            if (nextReport <= now) nextReport = now + interval;
        }
        if (!recorder.flushIfDue(now)) return kMeterFailed;
        if (runUntil != 0 && now >= runUntil) break;
        next += kTick;
        if (next <= now) next = now + kTick;
        sleepUntil(next);
    }
    return kMeterOk;
}

}  // namespace

int main(int argc, char** argv) {
    installConsoleCtrlHandler();
    MeterOptions o;
    std::string error;
    if (!parseMeterOptions(std::vector<std::string>(argv + 1, argv + argc), o, error)) {
        std::fprintf(stderr, "wrenvox-meter: %s\n", error.c_str());
        return kMeterUsage;
    }
    if (o.help) {
        std::fputs(meterUsageText().c_str(), stdout);
        return kMeterOk;
    }
    if (o.version) {
        std::fputs("wrenvox-meter " WRENVOX_VERSION "\n", stdout);
        return kMeterOk;
    }

    const bool terminal = !o.json && isTerminal(stdout);
    MeterDisplay display(o.json, terminal, terminal ? terminalColumns(stdout) : 0);
    MeterRecorder recorder(o.recordPath, o.seconds, display);
    if (!recorder.open()) return kMeterFailed;
    const int64_t start = monoNow();
    // With a recording, --seconds is its length; without, the meter's run time.
    const int64_t runUntil = !recorder.active() && o.seconds > 0 ? start + static_cast<int64_t>(o.seconds * 1e9) : 0;

    RingWatcher ring(display, recorder.active());
    int exitCode = kMeterOk;
    if (ring.waitForRing(runUntil)) {
        ring.start(recorder.active() ? "; recording to " + recorder.path() : std::string());
        exitCode = follow(o, ring, recorder, display, start, runUntil);
    }
    display.endLine();
    exitCode = recorder.close(exitCode);
    ring.reportOverruns();
    if (!running.load()) display.info("Stopped by Ctrl+C");
    return exitCode;
}
