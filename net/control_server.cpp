#include "net/control_server.h"

namespace {

constexpr std::string_view kPingType = "\"t\":\"ping\"";
constexpr std::string_view kHelloType = "\"t\":\"hello\"";
constexpr std::string_view kPinKey = "\"pin\":";
constexpr std::string_view kStatsType = "\"t\":\"stats\"";

bool contains(std::string_view line, std::string_view needle) { return line.find(needle) != std::string_view::npos; }

// Compares every byte of the candidate whatever the earlier bytes were, so the
// time depends on the candidate's length alone and not on how much of the PIN it
// matches. pin is never empty here.
bool equalInConstantTime(std::string_view candidate, std::string_view pin) {
    volatile unsigned char diff = candidate.size() == pin.size() ? 0 : 1;
    for (size_t i = 0; i < candidate.size(); ++i) {
        const unsigned char expected = static_cast<unsigned char>(pin[i % pin.size()]);
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(candidate[i]) ^ expected));
    }
    return diff == 0;
}

}  // namespace

bool ControlServer::checkPin(std::string_view line, std::string_view pin) {
    if (pin.empty() || !contains(line, kHelloType)) return false;
    const size_t key = line.find(kPinKey);
    if (key == std::string_view::npos) return false;
    size_t i = key + kPinKey.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '"') return false;
    ++i;
    if (i >= line.size()) return false;
    const size_t close = line.find('"', i);
    if (close == std::string_view::npos) return false;
    // Taken as sent: escape sequences are not interpreted.
    return equalInConstantTime(line.substr(i, close - i), pin);
}

ControlServer::LineAction ControlServer::handleLine(std::string_view line, std::string_view pin, bool authenticated,
                                                    bool lockedOut) {
    if (contains(line, kPingType)) return {LineAction::Echo, std::string(line) + "\n"};
    if (contains(line, kHelloType)) {
        const bool accepted = !lockedOut && (pin.empty() || checkPin(line, pin));
        if (accepted) return {LineAction::HelloAccepted, std::string(kHelloOk)};
        return {LineAction::HelloRefused, std::string(kHelloErr)};
    }
    if (pin.empty() || authenticated) return {LineAction::Forward, {}};
    return {LineAction::Discard, {}};
}

bool ControlServer::start(uint16_t port) {
    if (listenSocket_ != kNoSocket) return false;
    if (!ensureWinsock()) return false;
    SocketHandle s = sock::openTcp();
    if (s == kNoSocket) return false;
    sock::setReuseAddress(s);
    if (!sock::setNonBlocking(s) || !sock::bind(s, sock::kAnyAddress, port) || !sock::listen(s, kListenBacklog)) {
        sock::close(s);
        return false;
    }
    listenSocket_ = s;
    if (const uint16_t bound = sock::localPort(s)) port_ = bound;
    return true;
}

std::optional<std::string> ControlServer::poll() {
    acceptWaiting();
    serviceClients();
    if (head_ == tail_) return std::nullopt;
    std::string line = std::move(queue_[head_]);
    queue_[head_].clear();
    head_ = (head_ + 1) % kQueueSlots;
    return line;
}

void ControlServer::acceptWaiting() {
    if (listenSocket_ == kNoSocket) return;
    for (;;) {
        uint32_t peer = 0;
        SocketHandle c = sock::accept(listenSocket_, &peer);
        if (c == kNoSocket) return;
        if (clientCount_ >= kMaxClients) {
            sock::close(c);
            continue;
        }
        (void)sock::setNonBlocking(c);
        sock::setKeepAlive(c, kKeepAliveIdleMs, kKeepAliveIntervalMs);
        for (ClientSlot& slot : slots_) {
            if (slot.socket != kNoSocket) continue;
            slot.socket = c;
            slot.peerAddress = peer;
            slot.rxBuffer.clear();
            slot.authenticated = false;
            ++clientCount_;
            break;
        }
    }
}

void ControlServer::serviceClients() {
    uint8_t chunk[kReceiveChunk];
    for (ClientSlot& slot : slots_) {
        if (slot.socket == kNoSocket) continue;
        int n = sock::receive(slot.socket, chunk, sizeof chunk);
        bool open = true;
        while (n > 0) {
            const size_t scanFrom = slot.rxBuffer.size();
            slot.rxBuffer.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
            // Checked before any line is cut, so a chunk that completes an
            // over-long line still drops the client and the line is never handled.
            if (slot.rxBuffer.size() > kMaxBufferedBytes) {
                drop(slot);
                open = false;
                break;
            }
            if (!cutLines(slot, scanFrom)) {
                open = false;
                break;
            }
            n = sock::receive(slot.socket, chunk, sizeof chunk);
        }
        if (open && n != sock::kWouldBlock) drop(slot);  // peer closed (0) or failed
    }
}

bool ControlServer::cutLines(ClientSlot& slot, size_t scanFrom) {
    // The text before scanFrom held no newline; lines are cut by position and the
    // consumed front is erased once, not once per line.
    size_t start = 0;
    size_t newline = slot.rxBuffer.find('\n', scanFrom);
    while (newline != std::string::npos) {
        std::string_view line(slot.rxBuffer.data() + start, newline - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && !runLine(slot, line)) return false;  // the slot is closed and emptied
        start = newline + 1;
        newline = slot.rxBuffer.find('\n', start);
    }
    slot.rxBuffer.erase(0, start);
    return true;
}

bool ControlServer::runLine(ClientSlot& slot, std::string_view line) {
    if (contains(line, kStatsType) && !contains(line, kPingType) && !contains(line, kHelloType)) {
        if (statsProvider_ && (pin_.empty() || slot.authenticated)) {
            const std::string reply = statsProvider_() + "\n";
            (void)sock::send(slot.socket, reply.data(), reply.size());
        }
        return true;
    }
    const bool hello = contains(line, kHelloType) && !contains(line, kPingType);
    const bool locked = hello && !pin_.empty() && limiter_.lockedOut(slot.peerAddress, HelloLimiter::Clock::now());
    const LineAction action = handleLine(line, pin_, slot.authenticated, locked);
    switch (action.kind) {
        case LineAction::Echo:
            (void)sock::send(slot.socket, action.reply.data(), action.reply.size());
            return true;
        case LineAction::HelloAccepted:
            slot.authenticated = true;
            (void)sock::send(slot.socket, action.reply.data(), action.reply.size());
            return true;
        case LineAction::HelloRefused:
            limiter_.recordFailure(slot.peerAddress, HelloLimiter::Clock::now());
            (void)sock::send(slot.socket, action.reply.data(), action.reply.size());
            drop(slot);
            return false;
        case LineAction::Forward:
            enqueue(line);
            return true;
        case LineAction::Discard:
            return true;
    }
    return true;
}

void ControlServer::enqueue(std::string_view line) {
    const int next = (tail_ + 1) % kQueueSlots;
    if (next == head_) return;  // full: dropped until the engine takes lines out
    queue_[tail_].assign(line);
    tail_ = next;
}

void ControlServer::drop(ClientSlot& slot) {
    sock::close(slot.socket);
    slot.rxBuffer.clear();
    slot.rxBuffer.shrink_to_fit();
    slot.authenticated = false;
    --clientCount_;
}

bool ControlServer::hasAuthenticatedClient() const {
    if (pin_.empty()) return true;
    for (const ClientSlot& slot : slots_) {
        if (slot.socket != kNoSocket && slot.authenticated) return true;
    }
    return false;
}

bool ControlServer::acceptsAudioFrom(uint32_t address) const {
    if (pin_.empty()) return true;
    for (const ClientSlot& slot : slots_) {
        if (slot.socket != kNoSocket && slot.authenticated && slot.peerAddress == address) return true;
    }
    return false;
}

void ControlServer::stop() {
    for (ClientSlot& slot : slots_) {
        if (slot.socket != kNoSocket) drop(slot);
    }
    sock::close(listenSocket_);
    port_ = 0;
}
