// wrenvox-meter: follows the engine's ring read-only and shows per-channel levels,
// records what it reads, or prints levels as JSON lines for scripts.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/console_ctrl.h"
#include "output/ring_problem.h"
#include "tools/common/mono_clock.h"
#include "tools/common/terminal.h"
#include "tools/common/wav_writer.h"
#include "tools/meter/level_meter.h"
#include "tools/meter/meter_options.h"
#include "tools/meter/ring_follower.h"
#include "wrenvox_version.h"

namespace {

constexpr int64_t kTick = 10 * kNanosPerMilli;
constexpr int64_t kAttachRetry = 200 * kNanosPerMilli;
constexpr int64_t kReattachEvery = 1000 * kNanosPerMilli;
constexpr int64_t kPlainLineEvery = 1000 * kNanosPerMilli;
constexpr int64_t kFlushEvery = 1000 * kNanosPerMilli;
// The bars show -60 to 0 dBFS in as many characters as the line has room for, up
// to 30 (2 dB each), so that the line never wraps.
constexpr int kMaxBarWidth = 30;
constexpr int kMinBarWidth = 4;
constexpr int kFixedLineWidth = 67;  // everything on the line but the two bars
constexpr int kDefaultColumns = 80;  // when the width is unknown (a pipe, a file)
int g_barWidth = kMaxBarWidth;

int barWidthFor(int columns) {
    // One column stays free: a line that fills the last one wraps on some terminals.
    return std::clamp((columns - 1 - kFixedLineWidth) / 2, kMinBarWidth, kMaxBarWidth);
}

bool g_json = false;
bool g_inPlace = false;
bool g_lineOpen = false;  // an in-place status line is on screen

void endStatusLine() {
    if (!g_lineOpen) return;
    std::fputs("\n", stdout);
    std::fflush(stdout);
    g_lineOpen = false;
}

// Progress messages go to standard output, except in JSON mode, where standard
// output carries nothing but JSON lines.
void info(const std::string& text) {
    endStatusLine();
    std::FILE* to = g_json ? stderr : stdout;
    std::fprintf(to, "[meter] %s\n", text.c_str());
    std::fflush(to);
}

void warn(const std::string& text) {
    endStatusLine();
    std::fflush(stdout);
    std::fprintf(stderr, "[meter] WARN: %s\n", text.c_str());
}

void fail(const std::string& text) {
    endStatusLine();
    std::fflush(stdout);
    std::fprintf(stderr, "[meter] ERROR: %s\n", text.c_str());
}

std::string bar(const ChannelLevels& l) {
    const auto cell = [](double db) {
        const int c = static_cast<int>(std::floor((db + 60.0) * g_barWidth / 60.0));
        return std::clamp(c, -1, g_barWidth - 1);
    };
    const int rms = cell(l.rmsDb);
    const int peak = cell(l.peakDb);
    const int hold = cell(l.holdDb);
    std::string s(static_cast<size_t>(g_barWidth), '-');
    for (int i = 0; i <= peak; ++i) s[static_cast<size_t>(i)] = i <= rms ? '#' : '=';
    if (hold >= 0) s[static_cast<size_t>(hold)] = '|';
    return "[" + s + "]";
}

std::string db(double v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%6.1f", v);
    return buf;
}

std::string jsonDb(double v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string levelsText(const ChannelLevels lv[2], bool stalled) {
    std::string s;
    for (int c = 0; c < 2; ++c) {
        s += c == 0 ? "L " : "  R ";
        s += bar(lv[c]) + " pk" + db(lv[c].peakDb) + " rms" + db(lv[c].rmsDb);
        s += lv[c].clip ? " CLIP" : "     ";
    }
    s += stalled ? "  stalled" : "         ";
    return s;
}

std::string levelsJson(const ChannelLevels lv[2], uint64_t writeIndex, uint64_t frames, bool stalled,
                       uint64_t overruns) {
    const auto pair = [&](auto get) { return "[" + get(lv[0]) + "," + get(lv[1]) + "]"; };
    return "{\"t\":\"levels\",\"writeIndex\":" + std::to_string(writeIndex) + ",\"frames\":" + std::to_string(frames) +
           ",\"peakDb\":" + pair([](const ChannelLevels& l) { return jsonDb(l.peakDb); }) +
           ",\"rmsDb\":" + pair([](const ChannelLevels& l) { return jsonDb(l.rmsDb); }) +
           ",\"holdDb\":" + pair([](const ChannelLevels& l) { return jsonDb(l.holdDb); }) +
           ",\"clip\":" + pair([](const ChannelLevels& l) { return std::string(l.clip ? "true" : "false"); }) +
           ",\"stalled\":" + (stalled ? "true" : "false") + ",\"overruns\":" + std::to_string(overruns) + "}";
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
    g_json = o.json;
    g_inPlace = !o.json && isTerminal(stdout);
    const int columns = g_inPlace ? terminalColumns(stdout) : 0;
    // A plain line carries the "[meter] " prefix as well.
    g_barWidth = g_inPlace ? barWidthFor(columns > 0 ? columns : kDefaultColumns) : barWidthFor(kDefaultColumns - 8);

    WavWriter recording;
    const bool record = !o.recordPath.empty();
    if (record && !recording.open(o.recordPath, 2, 48000)) {
        fail("cannot create " + o.recordPath);
        return kMeterFailed;
    }
    const uint64_t recordTarget = record && o.seconds > 0 ? static_cast<uint64_t>(std::llround(o.seconds * 48000.0)) : 0;
    const int64_t start = monoNow();
    const int64_t runUntil = !record && o.seconds > 0 ? start + static_cast<int64_t>(o.seconds * 1e9) : 0;
    const auto timeUp = [&](int64_t now) { return runUntil != 0 && now >= runUntil; };

    RingFollower ring;
    if (!ring.attach()) {
        // An object that holds the ring's name but is not a ring (too small, another
        // user's) keeps the engine from starting too, so starting it would not help.
        std::string problem = describeRingProblem(RingUse::Read);
        if (problem.empty()) {
            info("Waiting for the engine's ring (start wrenvox-engine)...");
        } else {
            warn("the engine's ring is unusable: " + problem + "; waiting until it is replaced");
        }
        int64_t nextCheck = monoNow() + kReattachEvery;
        while (running.load() && !timeUp(monoNow()) && !ring.attach()) {
            sleepUntil(monoNow() + kAttachRetry);
            if (monoNow() < nextCheck) continue;
            nextCheck = monoNow() + kReattachEvery;
            const std::string now = describeRingProblem(RingUse::Read);
            if (now != problem && !now.empty()) warn("the engine's ring is unusable: " + now + "; waiting until it is replaced");
            if (now != problem && now.empty()) info("The unusable object is gone; waiting for the engine's ring (start wrenvox-engine)...");
            problem = now;
        }
    }
    int exitCode = kMeterOk;
    uint64_t overruns = 0;
    uint64_t lostFrames = 0;
    if (ring.attached()) {
        std::vector<float> chunk;
        uint64_t skipped = 0;
        (void)ring.read(chunk, 0, skipped);  // fixes the starting point: audio from now on
        info("Attached to the ring at frame " + std::to_string(ring.position()) +
             (record ? "; recording to " + o.recordPath : std::string()));

        LevelMeter meter;
        ChannelLevels lv[2];
        uint64_t lastIndex = ring.lastWriteIndex();
        int64_t lastMove = monoNow();
        int64_t nextReattach = lastMove + kReattachEvery;
        bool stalled = false;
        int64_t nextReport = start + int64_t{o.intervalMs} * kNanosPerMilli;
        int64_t nextPlain = start;
        uint64_t reportFrames = 0;
        int64_t next = monoNow();
        int64_t nextFlush = next + kFlushEvery;
        while (running.load()) {
            const int64_t now = monoNow();
            bool done = false;
            for (;;) {
                chunk.clear();
                const RingFollower::Status st = ring.read(chunk, RingFollower::kReadable, skipped);
                if (st == RingFollower::Status::Frames) {
                    size_t frames = chunk.size() / 2;
                    if (recordTarget) frames = static_cast<size_t>(std::min<uint64_t>(frames, recordTarget - recording.frames()));
                    meter.add(chunk.data(), frames);
                    reportFrames += frames;
                    if (record && !recording.write(chunk.data(), frames)) {
                        fail("writing " + o.recordPath + " failed (is the disk full?)");
                        exitCode = kMeterFailed;
                        done = true;
                        break;
                    }
                    if (recordTarget && recording.frames() >= recordTarget) {
                        done = true;
                        break;
                    }
                    continue;
                }
                if (st == RingFollower::Status::Overrun) {
                    ++overruns;
                    lostFrames += skipped;
                    warn("overrun: fell " + std::to_string(skipped) +
                         " frames behind the engine (the ring holds one second); skipped to the newest audio" +
                         (record ? ", the recording has a gap here" : ""));
                    continue;
                }
                if (st == RingFollower::Status::Restarted) {
                    info("The ring started again at frame " + std::to_string(ring.position()));
                    continue;
                }
                break;  // Idle
            }
            if (done) break;
            if (ring.lastWriteIndex() != lastIndex) {
                lastIndex = ring.lastWriteIndex();
                lastMove = now;
                if (stalled) {
                    stalled = false;
                    if (!g_inPlace && !g_json) info("Audio is moving again at frame " + std::to_string(lastIndex));
                }
            } else if (!stalled && now - lastMove >= int64_t{o.stallMs} * kNanosPerMilli) {
                stalled = true;
                if (!g_inPlace && !g_json) info("Stalled: writeIndex stays at " + std::to_string(lastIndex));
            }
            if (stalled && now >= nextReattach) {
                // A ring that was removed and made anew only shows up under its name again.
                ring.reattach();
                nextReattach = now + kReattachEvery;
            }
            if (now >= nextReport) {
                meter.take(now, lv);
                if (g_json) {
                    std::fprintf(stdout, "%s\n", levelsJson(lv, lastIndex, reportFrames, stalled, overruns).c_str());
                    std::fflush(stdout);
                } else if (g_inPlace) {
                    std::fprintf(stdout, "\r%s", levelsText(lv, stalled).c_str());
                    std::fflush(stdout);
                    g_lineOpen = true;
                } else if (now >= nextPlain) {
                    std::string text = levelsText(lv, stalled);
                    text.erase(text.find_last_not_of(' ') + 1);
                    std::fprintf(stdout, "[meter] %s\n", text.c_str());
                    std::fflush(stdout);
                    nextPlain = now + kPlainLineEvery;
                }
                reportFrames = 0;
                nextReport += int64_t{o.intervalMs} * kNanosPerMilli;
                if (nextReport <= now) nextReport = now + int64_t{o.intervalMs} * kNanosPerMilli;
            }
            // The header is kept current, so a meter killed outright leaves a playable file.
            if (record && now >= nextFlush && !recording.flush()) {
                fail("writing " + o.recordPath + " failed (is the disk full?)");
                exitCode = kMeterFailed;
                break;
            }
            if (record && now >= nextFlush) nextFlush = now + kFlushEvery;
            if (timeUp(now)) break;
            next += kTick;
            if (next <= now) next = now + kTick;
            sleepUntil(next);
        }
    }
    endStatusLine();
    if (record) {
        if (!recording.close()) {
            if (exitCode == kMeterOk) fail("finishing " + o.recordPath + " failed");
            exitCode = kMeterFailed;
        } else {
            char text[200];
            std::snprintf(text, sizeof text, "Recorded %llu frames (%.2f s) to %s",
                          static_cast<unsigned long long>(recording.frames()),
                          static_cast<double>(recording.frames()) / 48000.0, o.recordPath.c_str());
            info(text);
        }
    }
    if (overruns) info(std::to_string(overruns) + " overruns, " + std::to_string(lostFrames) + " frames skipped");
    if (!running.load()) info("Stopped by Ctrl+C");
    return exitCode;
}
