// wrenvox-send: streams a WAV file, a tone or raw PCM to an engine, as a phone or
// laptop client would: control connection with pairing, then Opus datagrams paced
// by the monotonic clock.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/console_ctrl.h"
#include "net/audio_packet.h"
#include "net/socket_ops.h"
#include "tools/common/mono_clock.h"
#include "tools/common/terminal.h"
#include "tools/send/control_client.h"
#include "tools/send/file_source.h"
#include "tools/send/net_impairer.h"
#include "tools/send/opus_enc.h"
#include "tools/send/raw_pcm_source.h"
#include "tools/send/resampler.h"
#include "tools/send/send_options.h"
#include "tools/send/tone_source.h"
#include "wrenvox_version.h"

namespace {

constexpr int64_t kPacketInterval = 20 * kNanosPerMilli;
constexpr int64_t kPingInterval = 2000 * kNanosPerMilli;
// A source that stalls (a pipe with nothing in it) makes the sender late; past this
// the schedule starts again from now rather than sending the backlog in a burst.
constexpr int64_t kResyncAfter = 200 * kNanosPerMilli;
constexpr int64_t kLinger = 200 * kNanosPerMilli;
// A source read that takes longer than this blocked (a pipe waiting for its writer).
constexpr int64_t kBlockedRead = 5 * kNanosPerMilli;

void info(const std::string& text) {
    std::fprintf(stdout, "[send] %s\n", text.c_str());
    std::fflush(stdout);
}

void fail(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "[send] ERROR: %s\n", text.c_str());
}

std::string endpoint(const SendOptions& o, uint16_t port) { return o.host + ":" + std::to_string(port); }

std::unique_ptr<AudioSource> openSource(const SendOptions& o, std::string& error) {
    switch (o.source) {
    case SourceKind::Tone:
        return std::make_unique<ToneSource>(o.toneHz, o.amplitude);
    case SourceKind::Stdin: {
        if (isTerminal(stdin)) {
            error = "--stdin reads raw PCM from a pipe, but standard input is a terminal (e.g. parec ... | wrenvox-send --stdin)";
            return nullptr;
        }
        setStdinBinary();
        auto raw = std::make_unique<RawPcmSource>(stdin, o.rawFormat, o.rawChannels, o.rawRate);
        if (!raw->ready()) {
            error = "cannot set up the sample-rate converter";
            return nullptr;
        }
        return raw;
    }
    case SourceKind::Wav: {
        auto file = std::make_unique<FileSource>();
        if (!file->open(o.wavPath, o.loop, error)) return nullptr;
        return file;
    }
    case SourceKind::None:
        break;
    }
    error = "no source";
    return nullptr;
}

// Connects and pairs; returns kSendOk or the exit code of the failure it reported.
int pair(const SendOptions& o, uint32_t address, ControlClient& control) {
    const std::string where = endpoint(o, o.controlPort);
    switch (control.connect(address, o.controlPort, o.timeoutMs)) {
    case sock::Connect::Connected:
        break;
    case sock::Connect::Refused:
        fail("connection to " + where + " refused: no engine is listening there (is it running?)");
        return kSendRefused;
    case sock::Connect::TimedOut:
        fail("no answer from " + where + " within " + std::to_string(o.timeoutMs) + " ms");
        return kSendNoAnswer;
    case sock::Connect::Error:
        fail("cannot connect to " + where + ": " + sock::errorText(control.connectError()));
        return kSendFailed;
    }
    switch (control.hello(o.pin, o.timeoutMs)) {
    case ControlClient::Hello::Ok:
        info("Paired with the engine at " + where);
        return kSendOk;
    case ControlClient::Hello::Rejected:
        fail(o.pin.empty() ? "the engine at " + where + " wants a PIN (hello_err); give --pin or set WRENVOX_PIN"
                           : "the engine at " + where + " rejected the PIN (hello_err)");
        return kSendPinRejected;
    case ControlClient::Hello::Busy:
        fail("the engine at " + where +
             " is rationing PIN checks because of many attempts (someone may be guessing); "
             "wait a few seconds and try again");
        return kSendRefused;
    case ControlClient::Hello::Closed:
        fail("the engine at " + where + " closed the connection without answering the hello (it may have too many clients)");
        return kSendRefused;
    case ControlClient::Hello::NoAnswer:
        fail("the engine at " + where + " did not answer the hello within " + std::to_string(o.timeoutMs) + " ms");
        return kSendNoAnswer;
    case ControlClient::Hello::Error:
        break;
    }
    fail("the control connection to " + where + " failed");
    return kSendFailed;
}

struct Copy {
    int64_t due;
    std::vector<uint8_t> datagram;
};

class StatusLine {
public:
    explicit StatusLine(bool terminal) : terminal_(terminal) {}

    void show(const std::string& text, int64_t now, bool force = false) {
        const int64_t every = terminal_ ? 250 * kNanosPerMilli : 2000 * kNanosPerMilli;
        if (!force && now < next_) return;
        // A log gets its first line after one period, not an empty one at the start.
        if (!terminal_ && !force && next_ == 0) {
            next_ = now + every;
            return;
        }
        next_ = now + every;
        if (terminal_) {
            // Spaces wipe what a longer previous line left; \r keeps it on one line.
            std::string line = "\r[send] " + text;
            const size_t width = line.size();
            if (width < lastWidth_) line.append(lastWidth_ - width, ' ');
            lastWidth_ = width;
            std::fputs(line.c_str(), stdout);
            drawn_ = true;
        } else {
            std::fprintf(stdout, "[send] %s\n", text.c_str());
        }
        std::fflush(stdout);
    }
    // Ends the in-place line so that later messages start on a line of their own.
    void finish() {
        if (drawn_) std::fputs("\n", stdout);
        drawn_ = false;
        std::fflush(stdout);
    }

private:
    bool terminal_;
    int64_t next_ = 0;
    size_t lastWidth_ = 0;
    bool drawn_ = false;
};

std::string formatMs(int64_t ns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(ns) / 1e6);
    return buf;
}

// The engine's view of the stream from its newest stats line: the cable's fill
// against its target, the drift being corrected, and what went wrong so far.
std::string engineStats(const std::string& stats) {
    double fill = 0, target = 0, ppm = 0, underruns = 0, concealed = 0;
    if (stats.empty() || !ControlClient::statsField(stats, "fillMs", fill) ||
        !ControlClient::statsField(stats, "targetMs", target) || !ControlClient::statsField(stats, "ratioPpm", ppm) ||
        !ControlClient::statsField(stats, "underruns", underruns) ||
        !ControlClient::statsField(stats, "concealed", concealed)) {
        return {};
    }
    char text[160];
    if (fill < 0) {
        std::snprintf(text, sizeof text, "  engine: no cable, %.0f concealed", concealed);
    } else {
        std::snprintf(text, sizeof text, "  engine: fill %.0f/%.0f ms, drift %+.0f ppm, %.0f underruns, %.0f concealed",
                      fill, target, ppm, underruns, concealed);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    installConsoleCtrlHandler();
    SendOptions o;
    std::string error;
    if (!parseSendOptions(std::vector<std::string>(argv + 1, argv + argc), std::getenv("WRENVOX_PIN"), o, error)) {
        std::fprintf(stderr, "wrenvox-send: %s\n", error.c_str());
        return kSendUsage;
    }
    if (o.help) {
        std::fputs(sendUsageText().c_str(), stdout);
        return kSendOk;
    }
    if (o.version) {
        std::fputs("wrenvox-send " WRENVOX_VERSION "\n", stdout);
        return kSendOk;
    }

    std::unique_ptr<AudioSource> source = openSource(o, error);
    if (!source) {
        fail(error);
        return kSendFailed;
    }
    OpusEnc encoder;
    if (!encoder.init(o.bitrate, o.fecPercent)) {
        fail("OpusEnc::init failed for " + std::to_string(o.bitrate) + " bit/s");
        return kSendFailed;
    }
    if (!ensureWinsock()) {
        fail("the socket library did not start");
        return kSendFailed;
    }
    uint32_t address = 0;
    if (!sock::resolveIpv4(o.host.c_str(), address)) {
        const bool ipv6 = o.host.find(':') != std::string::npos;
        fail("cannot resolve host \"" + o.host + "\" to an IPv4 address" +
             (ipv6 ? std::string(": the engine speaks IPv4 only (for this machine use 127.0.0.1)") : std::string()));
        return kSendFailed;
    }
    SocketHandle udp = sock::openUdp();
    if (udp == kNoSocket) {
        fail("cannot open a UDP socket");
        return kSendFailed;
    }

    ControlClient control;
    if (o.control) {
        const int paired = pair(o, address, control);
        if (paired != kSendOk) {
            sock::close(udp);
            return paired;
        }
        if (o.mode >= 0) {
            if (!control.sendMode(o.mode)) {
                fail("sending the mode line failed");
                sock::close(udp);
                return kSendControlLost;
            }
            info("Asked for mode " + std::to_string(o.mode));
        }
    }

    uint64_t limit = o.packets;
    if (o.seconds > 0) {
        const auto bySeconds = static_cast<uint64_t>(std::ceil(o.seconds * 50.0 - 1e-9));
        limit = limit ? std::min(limit, bySeconds) : bySeconds;
    }

    info("Streaming to " + endpoint(o, o.port) + " at " + std::to_string(o.bitrate) + " bit/s" +
         (o.fecPercent ? ", FEC for " + std::to_string(o.fecPercent) + "% loss" : std::string()) +
         ", first sequence number " + std::to_string(o.firstSeq));

    NetImpairer impairer(o.impair);
    StatusLine status(isTerminal(stdout));
    std::vector<Copy> pending;  // impaired copies not yet due, kept in due order
    std::vector<float> pcm(size_t{OpusEnc::kFrames} * 2);
    std::vector<uint8_t> packet;
    SeqNo seq = o.firstSeq;
    uint64_t sent = 0;       // packets encoded and scheduled
    uint64_t datagrams = 0;  // datagrams that left the socket
    uint64_t resyncs = 0;
    uint32_t pingId = 0;
    int exitCode = kSendOk;
    bool sourceEnded = false;

    // A clock N ppm fast sends its 20 ms packets that much sooner.
    const double packetInterval = static_cast<double>(kPacketInterval) / (1 + o.clockPpm * 1e-6);
    const int64_t start = monoNow();
    int64_t anchor = start;  // due time of packet number `sinceAnchor` 0
    uint64_t sinceAnchor = 0;
    int64_t nextPing = start;

    const auto sendDue = [&](int64_t now, bool all) {
        size_t i = 0;
        for (; i < pending.size() && (all || pending[i].due <= now); ++i) {
            if (sock::sendDatagram(udp, pending[i].datagram.data(), pending[i].datagram.size(), address, o.port) > 0) {
                ++datagrams;
            }
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));
    };
    const auto statusText = [&](int64_t now) {
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.1f s", static_cast<double>(now - start) / 1e9);
        std::string text = std::string(elapsed) + "  " + std::to_string(sent) + " packets";
        if (o.control) {
            text += "  rtt " + (control.lastRtt() >= 0 ? formatMs(control.lastRtt()) : std::string("-"));
            text += control.unansweredPings() >= 2 ? "  paired, pings unanswered" : "  paired";
            text += engineStats(control.lastStats());
        } else {
            text += "  no control connection";
        }
        return text;
    };
    // Everything that must happen while waiting for `until`: due copies, pings,
    // control replies, the status line. False when the control connection ended.
    const auto serviceUntil = [&](int64_t until) {
        for (;;) {
            const int64_t now = monoNow();
            // Copies due after `until` wait for the packet due then, so that a late
            // wake-up cannot send a held-back copy before the packet it was held for.
            sendDue(std::min(now, until), false);
            if (o.control) {
                if (!control.poll(now)) return false;
                if (now >= nextPing) {
                    if (!control.sendPing(++pingId, now) || !control.sendStatsRequest()) return false;
                    nextPing += kPingInterval;
                    if (nextPing <= now) nextPing = now + kPingInterval;
                }
            }
            status.show(statusText(now), now);
            if (now >= until || !running.load()) return true;
            int64_t wake = std::min(until, now + 50 * kNanosPerMilli);
            if (!pending.empty()) wake = std::min(wake, pending.front().due);
            // Waiting on the control socket takes a ping's echo the moment it
            // arrives, so the round-trip time is not rounded up to the packet clock;
            // the last millisecond is slept against the clock, which keeps the pace.
            const int64_t left = wake - now;
            if (o.control && left > 2 * kNanosPerMilli) {
                control.waitReadable(static_cast<int>(left / kNanosPerMilli) - 1);
                continue;
            }
            sleepUntil(wake);
        }
    };

    while (running.load() && !sourceEnded && (limit == 0 || sent < limit)) {
        const int64_t due = anchor + static_cast<int64_t>(static_cast<double>(sinceAnchor) * packetInterval);
        if (!serviceUntil(due)) {
            exitCode = kSendControlLost;
            break;
        }
        if (!running.load()) break;
        const int64_t readStart = monoNow();
        const size_t got = source->read(pcm.data(), OpusEnc::kFrames);
        if (monoNow() - readStart > kBlockedRead) control.untimePendingPing();
        if (got < static_cast<size_t>(OpusEnc::kFrames)) {
            sourceEnded = true;
            if (got == 0) break;
            std::fill(pcm.begin() + static_cast<std::ptrdiff_t>(2 * got), pcm.end(), 0.0f);
        }
        if (encoder.encode(pcm.data(), packet) < 0) {
            status.finish();
            fail("OpusEnc::encode failed");
            exitCode = kSendFailed;
            break;
        }
        std::vector<uint8_t> datagram(kAudioPacketHeaderSize + packet.size());
        writePacketHeader(datagram.data(), seq, static_cast<uint16_t>(packet.size()));
        std::copy(packet.begin(), packet.end(), datagram.begin() + kAudioPacketHeaderSize);
        const int64_t now = monoNow();
        for (const int64_t delay : impairer.plan(kPacketInterval)) {
            // Delays count from the schedule, not from a late wake-up.
            Copy c{due + delay, datagram};
            const auto at = std::upper_bound(pending.begin(), pending.end(), c.due,
                                             [](int64_t d, const Copy& x) { return d < x.due; });
            pending.insert(at, std::move(c));
        }
        sendDue(now, false);
        ++seq;
        ++sent;
        ++sinceAnchor;
        if (now - due > kResyncAfter) {
            anchor = now;
            sinceAnchor = 0;
            ++resyncs;
        }
    }
    // Copies held back by jitter or reordering still go out, at their time.
    if (exitCode == kSendOk && running.load() && !pending.empty()) {
        if (!serviceUntil(pending.back().due)) exitCode = kSendControlLost;
    }
    sendDue(monoNow(), true);
    // The engine takes datagrams only while this client is paired: the connection
    // stays a moment longer so the last ones in flight are not refused.
    if (exitCode == kSendOk && o.control && running.load()) (void)serviceUntil(monoNow() + kLinger);
    const int64_t end = monoNow();
    status.show(statusText(end), end, true);
    status.finish();
    if (exitCode == kSendControlLost) {
        fail("the engine closed the control connection");
    }
    char summary[160];
    std::snprintf(summary, sizeof summary, "Sent %llu packets (%llu datagrams) in %.1f s%s",
                  static_cast<unsigned long long>(sent), static_cast<unsigned long long>(datagrams),
                  static_cast<double>(end - start) / 1e9, running.load() ? "" : ", stopped by Ctrl+C");
    info(summary);
    // Without the control connection nothing tells whether the engine took them.
    if (!o.control) info("Delivery unknown without the control connection: an engine with a PIN drops every datagram");
    if (resyncs == 1) info("The source fell behind the clock once; the schedule restarted");
    if (resyncs > 1) info("The source fell behind the clock " + std::to_string(resyncs) + " times; the schedule restarted each time");
    control.close();
    sock::close(udp);
    return exitCode;
}
