/*
 * Turns the results of the control connection into messages and exit codes, then runs the periodic
 * exchange while audio streams. open() has to succeed first and begin() sets when the first ping
 * is due. From then on service() is called repeatedly: it reads what has arrived, then sends a
 * ping and a stats request together when they are due. waitForReply() fills the time between, and
 * statusText() formats what the client last stored.
 */
#include "tools/send/engine_session.h"

#include <cstdio>

#include "tools/common/mono_clock.h"
#include "tools/send/send_log.h"

namespace {

constexpr int64_t kPingInterval = 2000 * kNanosPerMilli;

std::string formatMs(int64_t ns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(ns) / 1e6);
    return buf;
}

// The engine's view of the stream from its newest stats line: the cable's fill
// against its target, the drift being corrected, and what went wrong so far.
std::string engineStats(const std::string& stats) {
    double fill = 0, target = 0, ppm = 0, underruns = 0, concealed = 0;
    // All five fields are required: if one is missing, the whole part is left out rather than
    // shown with a zero.
    if (stats.empty() || !ControlClient::statsField(stats, "fillMs", fill) ||
        !ControlClient::statsField(stats, "targetMs", target) || !ControlClient::statsField(stats, "ratioPpm", ppm) ||
        !ControlClient::statsField(stats, "underruns", underruns) ||
        !ControlClient::statsField(stats, "concealed", concealed)) {
        return {};
    }
    char text[160];
    // A negative fill stands for no cable, so the fill, drift and underrun figures are not shown.
    if (fill < 0) {
        std::snprintf(text, sizeof text, "  engine: no cable, %.0f concealed", concealed);
    } else {
        std::snprintf(text, sizeof text, "  engine: fill %.0f/%.0f ms, drift %+.0f ppm, %.0f underruns, %.0f concealed",
                      fill, target, ppm, underruns, concealed);
    }
    return text;
}

}  // namespace

// Only a reference to the options is kept, so they must outlive the session.
EngineSession::EngineSession(const SendOptions& options, uint32_t address) : o_(options), address_(address) {}

std::string EngineSession::endpoint() const { return o_.host + ":" + std::to_string(o_.controlPort); }

int EngineSession::open() {
    if (!o_.control) return kSendOk;
    const int paired = pair();
    if (paired != kSendOk) return paired;
    // A negative mode means none was asked for; 0 is a real mode and is sent.
    if (o_.mode >= 0) {
        if (!control_.sendMode(o_.mode)) {
            sendlog::fail("sending the mode line failed");
            return kSendControlLost;
        }
        sendlog::info("Asked for mode " + std::to_string(o_.mode));
    }
    return kSendOk;
}

int EngineSession::pair() {
    const std::string where = endpoint();
    switch (control_.connect(address_, o_.controlPort, o_.timeoutMs)) {
        case sock::Connect::Connected: break;
        case sock::Connect::Refused:
            sendlog::fail("connection to " + where + " refused: no engine is listening there (is it running?)");
            return kSendRefused;
        case sock::Connect::TimedOut:
            sendlog::fail("no answer from " + where + " within " + std::to_string(o_.timeoutMs) + " ms");
            return kSendNoAnswer;
        case sock::Connect::Error:
            sendlog::fail("cannot connect to " + where + ": " + sock::errorText(control_.connectError()));
            return kSendFailed;
    }
    switch (control_.hello(o_.pin, o_.timeoutMs)) {
        case ControlClient::Hello::Ok: sendlog::info("Paired with the engine at " + where); return kSendOk;
        case ControlClient::Hello::Rejected:
            // An empty PIN is not sent at all, so a rejection then means that the engine wants
            // one.
            sendlog::fail(o_.pin.empty()
                              ? "the engine at " + where + " wants a PIN (hello_err); give --pin or set WRENVOX_PIN"
                              : "the engine at " + where + " rejected the PIN (hello_err)");
            return kSendPinRejected;
        case ControlClient::Hello::Busy:
            sendlog::fail("the engine at " + where +
                          " is rationing PIN checks because of many attempts (someone may be guessing); "
                          "wait a few seconds and try again");
            return kSendRefused;
        case ControlClient::Hello::Closed:
            sendlog::fail("the engine at " + where +
                          " closed the connection without answering the hello (it may have too many clients)");
            return kSendRefused;
        case ControlClient::Hello::NoAnswer:
            sendlog::fail("the engine at " + where + " did not answer the hello within " +
                          std::to_string(o_.timeoutMs) + " ms");
            return kSendNoAnswer;
        case ControlClient::Hello::Error: break;
    }
    sendlog::fail("the control connection to " + where + " failed");
    return kSendFailed;
}

bool EngineSession::service(int64_t now) {
    if (!o_.control) return true;
    // Polling comes before the ping: an echo that has already arrived must be matched before a new
    // id replaces the pending one, or it would count as unanswered.
    if (!control_.poll(now)) return false;
    if (now >= nextPing_) {
        if (!control_.sendPing(++pingId_, now) || !control_.sendStatsRequest()) return false;
        // Steps from the due time, not from now, so small delays don't add up: due at 2.000 s and
        // sent at 2.003 s, the next is due at 4.000 s.
        nextPing_ += kPingInterval;
        // After a long block the missed pings are skipped, not sent in a burst: due at 2 s but
        // served at 9 s, the next is due at 11 s.
        if (nextPing_ <= now) nextPing_ = now + kPingInterval;
    }
    return true;
}

bool EngineSession::waitForReply(int64_t leftNs) {
    // The last millisecond or two is left to the clock's sleep, which keeps the pace.
    if (!o_.control || leftNs <= 2 * kNanosPerMilli) return false;
    // Whole milliseconds less one: 7.6 ms left waits 6 ms. The check above keeps the result at 1
    // or more.
    control_.waitReadable(static_cast<int>(leftNs / kNanosPerMilli) - 1);
    return true;
}

std::string EngineSession::statusText() const {
    if (!o_.control) return "  no control connection";
    std::string text = "  rtt " + (control_.lastRtt() >= 0 ? formatMs(control_.lastRtt()) : std::string("-"));
    // The count leaves out the newest ping, so 2 means that a third has gone out without a
    // matching echo to the two before.
    text += control_.unansweredPings() >= 2 ? "  paired, pings unanswered" : "  paired";
    text += engineStats(control_.lastStats());
    return text;
}
