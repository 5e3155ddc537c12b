// One case of the drift test through the real chain: wrenvox-send with its packet
// clock off by --ppm streams a tone marked with a click every second into a
// running engine; the cable's monitor is recorded with parec; every click's
// latency (sent -> heard on the monitor) is measured on the system clock.
//
// The recording's own clock is the cable's, which need not be the system's (the
// test server's null sink runs several hundred ppm fast), so the recorded frames
// are put on the system clock by a straight-line fit of frames received against
// the time they arrived, over the whole run.
//
//   drift_probe --send PATH --ppm N --warmup S --measure S [--mode M] [--recorder-latency MS]
// Prints one result line; exits 0 when, after the warm-up, no gap, cut or
// distortion was heard and every click's latency stayed within +-10 ms of the median.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/loopback_client.h"
#include "tools/common/mono_clock.h"
#include "tools/common/wav_writer.h"

namespace {

constexpr int kRate = 48000;
constexpr float kToneLevel = 0.3f;
constexpr float kClickLevel = 0.95f;
constexpr double kClickThreshold = 0.7;

double seconds() { return static_cast<double>(monoNow()) / 1e9; }

struct Chunk {
    size_t endFrame;  // frames received including this chunk
    double arrived;
};

struct Options {
    std::string send;
    double ppm = 0;
    double warmup = 30;
    double measure = 15;
    int mode = -1;
    int recorderLatencyMs = 20;  // 0: parec's default
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--send") o.send = v;
        else if (a == "--ppm") o.ppm = std::atof(v.c_str());
        else if (a == "--warmup") o.warmup = std::atof(v.c_str());
        else if (a == "--measure") o.measure = std::atof(v.c_str());
        else if (a == "--mode") o.mode = std::atoi(v.c_str());
        else if (a == "--recorder-latency") o.recorderLatencyMs = std::atoi(v.c_str());
        else return false;
    }
    return !o.send.empty() && o.measure > 0;
}

// One second of a 440 Hz tone (both channels) starting with a 1 ms click.
bool writeSource(const std::string& path) {
    std::vector<float> pcm(size_t{kRate} * 2);
    for (int i = 0; i < kRate; ++i) {
        const float s = i < 48 ? kClickLevel
                               : kToneLevel * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / kRate));
        pcm[2 * size_t(i)] = pcm[2 * size_t(i) + 1] = s;
    }
    WavWriter w;
    return w.open(path, 2, kRate) && w.write(pcm.data(), kRate) && w.close();
}

// The engine's own account, from its control line: what it had to shed or refill.
std::string engineStats() {
    LoopbackClient control(47811);
    std::string line = control.connected() ? control.request("{\"t\":\"stats\"}", std::chrono::seconds(2)) : "";
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: drift_probe --send PATH --ppm N --warmup S --measure S [--mode M] "
                     "[--recorder-latency MS]\n");
        return 2;
    }
    char dir[] = "/tmp/wrenvox-drift-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string wav = std::string(dir) + "/click.wav";
    if (!writeSource(wav)) {
        std::fprintf(stderr, "[drift] cannot write %s\n", wav.c_str());
        return 1;
    }

    // A fast sender's audio runs out early on the system clock: the stream lasts
    // beyond the measured span whatever the sender's clock.
    const double total = o.warmup + o.measure + 5;
    // The recorder first, so the stream's start is on the recording; it ends by
    // itself a moment after the sender.
    std::string rec = "exec timeout -s INT " + std::to_string(static_cast<int>(total + 4)) +
                      " parec -d cable.monitor --raw --format=float32le --rate=48000 --channels=2";
    if (o.recorderLatencyMs > 0) rec += " --latency-msec=" + std::to_string(o.recorderLatencyMs);
    FILE* parec = popen(rec.c_str(), "r");
    if (!parec) return 1;
    std::vector<float> samples;
    std::vector<Chunk> chunks;
    std::thread reader([&] {
        std::vector<float> buf(4096);
        for (;;) {
            const size_t n = std::fread(buf.data(), sizeof(float), buf.size(), parec);
            if (n == 0) break;
            const double now = seconds();
            samples.insert(samples.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            chunks.push_back({samples.size() / 2, now});
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::string cmd = "exec '" + o.send + "' '" + wav + "' --loop --clock-ppm " + std::to_string(o.ppm) +
                      " --seconds " + std::to_string(total);
    if (o.mode >= 0) cmd += " --mode " + std::to_string(o.mode);
    cmd += " 2>&1";
    FILE* sender = popen(cmd.c_str(), "r");
    if (!sender) return 1;
    double streamStart = -1;
    char line[512];
    std::string senderLog;
    std::string stats;
    while (std::fgets(line, sizeof line, sender)) {
        if (streamStart < 0 && std::strstr(line, "Streaming to")) streamStart = seconds();
        if (senderLog.size() < 4000) senderLog += line;
        // At the end of the measured span, while the stream still plays.
        if (stats.empty() && streamStart >= 0 && seconds() - streamStart > o.warmup + o.measure) stats = engineStats();
    }
    const int senderExit = pclose(sender);
    reader.join();
    pclose(parec);
    std::remove(wav.c_str());
    rmdir(dir);
    if (streamStart < 0 || senderExit != 0) {
        std::fprintf(stderr, "[drift] the sender failed:\n%s", senderLog.c_str());
        return 1;
    }

    // frames -> system time: least squares over the chunks after the first second.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    size_t n = 0;
    for (const Chunk& c : chunks) {
        if (c.arrived < chunks.front().arrived + 1) continue;
        const double x = static_cast<double>(c.endFrame), y = c.arrived;
        sx += x, sy += y, sxx += x * x, sxy += x * y, ++n;
    }
    if (n < 10) {
        std::fprintf(stderr, "[drift] the recorder delivered nothing\n");
        return 1;
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double intercept = (sy - slope * sx) / n;
    const double cablePpm = (1.0 / (slope * kRate) - 1) * 1e6;
    const auto timeOf = [&](size_t frame) { return intercept + slope * static_cast<double>(frame); };

    const size_t frames = samples.size() / 2;
    const auto at = [&](size_t f, int ch) { return samples[2 * f + size_t(ch)]; };
    // Clicks: the first loud frame, then nothing for half a second.
    const double period = 1.0 / (1 + o.ppm * 1e-6);
    std::vector<double> latencies;
    std::vector<double> clickTimes;
    std::vector<size_t> clickFrames;
    for (size_t f = 0; f < frames; ++f) {
        if (std::fabs(at(f, 0)) < kClickThreshold) continue;
        clickFrames.push_back(f);
        const double t = timeOf(f);
        const double k = std::round((t - streamStart - 0.15) / period);
        latencies.push_back(t - (streamStart + k * period));
        clickTimes.push_back(t - streamStart);
        f += kRate / 2;
    }
    std::vector<double> measured;
    for (size_t i = 0; i < latencies.size(); ++i) {
        if (clickTimes[i] >= o.warmup && clickTimes[i] < o.warmup + o.measure) measured.push_back(latencies[i] * 1000);
    }
    // Gaps: the longest run of silence on both channels over the measured span.
    size_t from = frames, to = 0;
    for (size_t f = 0; f < frames; ++f) {
        const double t = timeOf(f) - streamStart;
        if (t >= o.warmup && from == frames) from = f;
        if (t < o.warmup + o.measure) to = f;
    }
    size_t longest = 0, run = 0;
    double peak = 0;
    size_t nextClick = 0;
    for (size_t f = from; f < to; ++f) {
        const bool silent = std::fabs(at(f, 0)) < 0.01f && std::fabs(at(f, 1)) < 0.01f;
        run = silent ? run + 1 : 0;
        longest = std::max(longest, run);
        // Away from the clicks (the codec spreads one over its packet and the
        // next) the tone never goes beyond its level: more is distortion.
        while (nextClick < clickFrames.size() && clickFrames[nextClick] + 3 * 960 < f) ++nextClick;
        if (nextClick < clickFrames.size() && clickFrames[nextClick] < f + 2 * 960) continue;
        peak = std::max(peak, double{std::fabs(at(f, 0))});
    }
    // One click a second on the sender's clock.
    const size_t expectedClicks = static_cast<size_t>(o.measure / period);
    std::vector<double> sorted = measured;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    double spread = 0;
    for (double l : measured) spread = std::max(spread, std::fabs(l - median));
    const double first = latencies.empty() ? 0 : latencies.front() * 1000;

    const bool ok = measured.size() + 1 >= expectedClicks && spread <= 10 && longest < 10 && peak < 0.45;
    std::printf(
        "[drift] sender %+.0f ppm, cable %+.0f ppm vs the system clock: latency first %.1f ms, median "
        "%.1f ms, within +-%.1f ms over %zu clicks after %.0f s; longest silence %zu frames, tone peak "
        "%.2f: %s\n",
        o.ppm, cablePpm, first, median, spread, measured.size(), o.warmup, longest, peak, ok ? "PASS" : "FAIL");
    size_t beyond = 0;
    for (double l : measured) beyond += std::fabs(l - median) > 10;
    std::printf("[drift] %zu clicks beyond +-10 ms; the engine: %s\n", beyond, stats.c_str());
    // Every click, for the record (and to see where a failure began).
    std::printf("[drift] latencies (ms) from the start:");
    for (double l : latencies) std::printf(" %.1f", l * 1000);
    std::printf("\n");
    return ok ? 0 : 1;
}
