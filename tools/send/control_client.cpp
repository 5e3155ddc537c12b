/*
 * Speaks the line protocol over one non-blocking socket: requests leave through sendText(), and
 * answers collect in rx_ until nextLine() cuts off complete lines. connect() comes first, then
 * hello(), whose wait loop also passes unrelated lines to handleLine(). After that poll() has to
 * be called regularly, since it takes in the ping echoes and stats. Lines are recognised by fixed
 * substrings, not by parsing JSON, so their spacing matters.
 */
#include "tools/send/control_client.h"

#include <cstdlib>

#include "tools/common/mono_clock.h"

namespace {

// A server that never ends its line can't make the client hold more than this.
constexpr size_t kMaxBufferedText = 65536;

bool contains(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

}  // namespace

std::string ControlClient::helloLine(const std::string& pin) {
    if (pin.empty()) return "{\"t\":\"hello\"}\n";
    return "{\"t\":\"hello\",\"pin\":\"" + pin + "\"}\n";
}

std::string ControlClient::modeLine(int mode) { return "{\"t\":\"mode\",\"mode\":" + std::to_string(mode) + "}\n"; }

std::string ControlClient::statsLine() { return "{\"t\":\"stats\"}\n"; }

bool ControlClient::sendStatsRequest() { return sendText(statsLine()); }

bool ControlClient::statsField(const std::string& stats, const std::string& key, double& out) {
    const std::string quoted = "\"" + key + "\":";
    const size_t at = stats.find(quoted);
    if (at == std::string::npos) return false;
    const char* start = stats.c_str() + at + quoted.size();
    char* end = nullptr;
    const double v = std::strtod(start, &end);
    if (end == start) return false;
    out = v;
    return true;
}

std::string ControlClient::pingLine(uint32_t id) { return "{\"t\":\"ping\",\"id\":" + std::to_string(id) + "}\n"; }

bool ControlClient::validPin(const std::string& pin, std::string& error) {
    if (pin.empty()) {
        error = "the PIN is empty";
        return false;
    }
    for (const char c : pin) {
        // Plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative and be
        // refused as a control character.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"') {
            error = "the PIN must not contain a double quote";
            return false;
        }
        if (u < 0x20 || u == 0x7F) {
            error = "the PIN must not contain control characters";
            return false;
        }
    }
    return true;
}

sock::Connect ControlClient::connect(uint32_t address, uint16_t port, int timeoutMs) {
    close();
    if (!ensureWinsock()) return sock::Connect::Error;
    socket_ = sock::openTcp();
    if (socket_ == kNoSocket) {
        connectError_ = sock::lastError();
        return sock::Connect::Error;
    }
    const sock::Connect result = sock::connectWithTimeout(socket_, address, port, timeoutMs);
    connectError_ = sock::lastError();  // before close() can replace it
    if (result != sock::Connect::Connected) close();
    return result;
}

ControlClient::Hello ControlClient::hello(const std::string& pin, int timeoutMs) {
    if (socket_ == kNoSocket) return Hello::Error;
    if (!sendText(helloLine(pin))) {
        close();
        return Hello::Error;
    }
    const int64_t deadline = monoNow() + int64_t{timeoutMs} * kNanosPerMilli;
    for (;;) {
        // The result is kept until the buffered lines are handled, so an answer sent just before
        // the engine hung up still counts.
        const bool open = receive();
        std::string line;
        while (nextLine(line)) {
            if (contains(line, "\"t\":\"hello_ok\"")) return Hello::Ok;
            if (contains(line, "\"t\":\"hello_err\"")) {
                close();
                return contains(line, "\"reason\":\"busy\"") ? Hello::Busy : Hello::Rejected;
            }
            handleLine(line, monoNow());
        }
        if (!open) {
            close();
            return Hello::Closed;
        }
        const int64_t left = deadline - monoNow();
        if (left <= 0) {
            close();
            return Hello::NoAnswer;
        }
        // Rounded up so that a remainder under a millisecond waits 1 ms instead of spinning with
        // 0: 300000 ns gives 1.
        const int waitMs = static_cast<int>((left + kNanosPerMilli - 1) / kNanosPerMilli);
        if (sock::waitReadable(socket_, waitMs < 100 ? waitMs : 100) == sock::Wait::Error) {
            close();
            return Hello::Error;
        }
    }
}

bool ControlClient::sendMode(int mode) { return sendText(modeLine(mode)); }

bool ControlClient::sendPing(uint32_t id, int64_t now) {
    if (!sendText(pingLine(id))) return false;
    // Counts the previous ping, not this one: three sends without an echo leave 2.
    if (pingPending_) ++unanswered_;
    // Only the newest ping is timed: an older one's echo no longer matches its id.
    pingId_ = id;
    pingSent_ = now;
    pingPending_ = true;
    pingTimed_ = true;
    return true;
}

bool ControlClient::poll(int64_t now) {
    if (socket_ == kNoSocket) return false;
    const bool open = receive();
    std::string line;
    while (nextLine(line)) handleLine(line, now);
    // Closed only after the lines are handled, because close() empties rx_.
    if (!open) close();
    return open;
}

void ControlClient::waitReadable(int waitMs) const {
    if (socket_ != kNoSocket) (void)sock::waitReadable(socket_, waitMs);
}

void ControlClient::handleLine(const std::string& line, int64_t now) {
    if (contains(line, "\"t\":\"stats\"") && !contains(line, "\"t\":\"ping\"")) {
        lastStats_ = line;
        return;
    }
    if (!pingPending_ || !contains(line, "\"t\":\"ping\"")) return;
    // The echo must equal the newest ping's line byte for byte, with the newline that nextLine()
    // removed put back. A late echo of ping 4 while 5 is pending changes nothing.
    if (line + "\n" != pingLine(pingId_)) return;
    // An untimed echo still resets the unanswered count but leaves the previous round trip in
    // place.
    if (pingTimed_) lastRtt_ = now - pingSent_;
    pingPending_ = false;
    unanswered_ = 0;
}

bool ControlClient::receive() {
    uint8_t buf[2048];
    for (;;) {
        const int n = sock::receive(socket_, buf, sizeof buf);
        if (n == sock::kWouldBlock) return true;
        if (n <= 0) return false;
        rx_.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
        // Tested after the append, so rx_ can pass the limit by up to one 2048-byte read before
        // the connection is given up. Complete lines still waiting count too.
        if (rx_.size() > kMaxBufferedText) return false;
    }
}

bool ControlClient::nextLine(std::string& line) {
    const size_t end = rx_.find('\n');
    if (end == std::string::npos) return false;
    line.assign(rx_, 0, end);
    rx_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool ControlClient::sendText(const std::string& text) {
    if (socket_ == kNoSocket) return false;
    // Lines are tiny next to a socket's send buffer; a short send means it is jammed.
    return sock::send(socket_, text.data(), text.size()) == static_cast<int>(text.size());
}

// The last round trip, stats line and connect error survive, so they can still be read afterwards.
void ControlClient::close() {
    sock::close(socket_);
    rx_.clear();
    pingPending_ = false;
    unanswered_ = 0;
}
