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
#include "net/socket_ops.h"
#include "tools/common/mono_clock.h"
#include "tools/common/terminal.h"
#include "tools/send/engine_session.h"
#include "tools/send/file_source.h"
#include "tools/send/opus_enc.h"
#include "tools/send/paced_streamer.h"
#include "tools/send/raw_pcm_source.h"
#include "tools/send/send_log.h"
#include "tools/send/send_loop.h"
#include "tools/send/send_options.h"
#include "tools/send/send_status.h"
#include "tools/send/tone_source.h"
#include "wrenvox_version.h"

using sendlog::fail;
using sendlog::info;

namespace {

// Builds the source the options chose, or returns null with the reason in `error`, which main
// prints. Files and the rate converter are set up here, so their failures show before any
// connection is made.
std::unique_ptr<AudioSource> openSource(const SendOptions& o, std::string& error) {
    switch (o.source) {
        case SourceKind::Tone: return std::make_unique<ToneSource>(o.toneHz, o.amplitude);
        case SourceKind::Stdin: {
            if (isTerminal(stdin)) {
                error =
                    "--stdin reads raw PCM from a pipe, but standard input is a terminal (e.g. parec ... | wrenvox-send --stdin)";
                return nullptr;
            }
            // Samples are arbitrary bytes, so this must come before the first read: text mode on
            // Windows would change CR LF pairs and take 0x1A for the end.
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
        case SourceKind::None: break;
    }
    error = "no source";
    return nullptr;
}

// Starts the socket library and resolves the engine's host; reports a failure.
bool findEngine(const SendOptions& o, uint32_t& address) {
    // Name lookup on Windows needs the socket library running, so this step goes first.
    if (!ensureWinsock()) {
        fail("the socket library did not start");
        return false;
    }
    if (!sock::resolveIpv4(o.host.c_str(), address)) {
        // A colon is taken as the sign of an IPv6 literal such as ::1 and adds the hint to the
        // message.
        const bool ipv6 = o.host.find(':') != std::string::npos;
        fail("cannot resolve host \"" + o.host + "\" to an IPv4 address" +
             (ipv6 ? std::string(": the engine speaks IPv4 only (for this machine use 127.0.0.1)") : std::string()));
        return false;
    }
    return true;
}

// The number of packets to send, 0 for no limit.
uint64_t packetLimit(const SendOptions& o) {
    uint64_t limit = o.packets;
    if (o.seconds > 0) {
        // Fifty 20 ms packets make a second, and a started packet counts whole: 0.03 s gives
        // ceil(1.5) = 2. The 1e-9 absorbs rounding in the product: 0.28 * 50 comes out just above
        // 14 and would otherwise make 15.
        const auto bySeconds = static_cast<uint64_t>(std::ceil(o.seconds * 50.0 - 1e-9));
        // With both limits given the smaller wins: 100 packets and 1 second stop at 50.
        limit = limit ? std::min(limit, bySeconds) : bySeconds;
    }
    return limit;
}

// The two counts differ by design: packets are those encoded and scheduled, datagrams the copies
// the socket accepted, so simulated loss lowers the second and duplication raises it.
void reportSummary(const SendOptions& o, const PacedStreamer& streamer, int64_t elapsed) {
    char summary[160];
    std::snprintf(summary, sizeof summary, "Sent %llu packets (%llu datagrams) in %.1f s%s",
                  static_cast<unsigned long long>(streamer.packets()),
                  static_cast<unsigned long long>(streamer.datagrams()), static_cast<double>(elapsed) / 1e9,
                  running.load() ? "" : ", stopped by Ctrl+C");
    info(summary);
    // Without the control connection nothing tells whether the engine took them.
    if (!o.control) info("Delivery unknown without the control connection: an engine with a PIN drops every datagram");
    const uint64_t resyncs = streamer.resyncs();
    if (resyncs == 1) info("The source fell behind the clock once; the schedule restarted");
    if (resyncs > 1) {
        info("The source fell behind the clock " + std::to_string(resyncs) +
             " times; the schedule restarted each time");
    }
}

}  // namespace

// Sets up everything that can fail before the packet clock starts, and each failure returns its
// own exit code. The streamer and the loop keep references to `o` and to the objects declared
// before them, so the order of these declarations also keeps their destruction safe.
int main(int argc, char** argv) {
    installConsoleCtrlHandler();
    SendOptions o;
    std::string error;
    if (!parseSendOptions(std::vector<std::string>(argv + 1, argv + argc), std::getenv("WRENVOX_PIN"), o, error)) {
        std::fprintf(stderr, "wrenvox-send: %s\n", error.c_str());
        return kSendUsage;
    }
    // Help and version come back from the parser as success, so they are handled here, before a
    // source is opened.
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
    uint32_t address = 0;
    if (!findEngine(o, address)) return kSendFailed;
    PacedStreamer streamer(o, address);
    if (!streamer.open()) {
        fail("cannot open a UDP socket");
        return kSendFailed;
    }
    EngineSession session(o, address);
    if (const int opened = session.open(); opened != kSendOk) return opened;

    info("Streaming to " + o.host + ":" + std::to_string(o.port) + " at " + std::to_string(o.bitrate) + " bit/s" +
         (o.fecPercent ? ", FEC for " + std::to_string(o.fecPercent) + "% loss" : std::string()) +
         ", first sequence number " + std::to_string(o.firstSeq));
    SendStatus status(isTerminal(stdout));
    // Read after the connection is up, since time spent pairing would otherwise make the first
    // packets late. One value starts the schedule, the session and the status, and is the base of
    // the elapsed time.
    const int64_t start = monoNow();
    streamer.begin(start);
    session.begin(start);
    status.begin(start);
    SendLoop sender(o, streamer, session, status);
    int exitCode = sender.stream(*source, encoder, packetLimit(o));
    // Also runs after a failure: it then sends the held copies at once, without the waits, and
    // passes the exit code through.
    exitCode = sender.finish(exitCode);

    const int64_t end = monoNow();
    // Forced, so that the final count shows even if the status period has not passed; the status
    // is finished before the messages below are printed.
    sender.showStatus(end, true);
    status.finish();
    if (exitCode == kSendControlLost) fail("the engine closed the control connection");
    reportSummary(o, streamer, end - start);
    // Comes after finish, whose linger keeps the client paired while the last datagrams arrive.
    session.close();
    return exitCode;
}
