#include "net/control_server.h"

#include <cstdio>

namespace {

constexpr std::string_view kPingType = "\"t\":\"ping\"";
constexpr std::string_view kHelloType = "\"t\":\"hello\"";
constexpr std::string_view kPinKey = "\"pin\":";
constexpr std::string_view kStatsType = "\"t\":\"stats\"";

bool contains(std::string_view line, std::string_view needle) { return line.find(needle) != std::string_view::npos; }

std::string dotted(uint32_t a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (a >> 24) & 0xFFu, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu);
    return text;
}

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
                                                    bool throttled) {
    if (contains(line, kPingType)) return {LineAction::Echo, std::string(line) + "\n"};
    if (contains(line, kHelloType)) {
        if (throttled) return {LineAction::HelloRefused, std::string(kHelloBusy)};
        if (pin.empty() || checkPin(line, pin)) return {LineAction::HelloAccepted, std::string(kHelloOk)};
        return {LineAction::HelloRefused, std::string(kHelloErr)};
    }
    if (pin.empty() || authenticated) return {LineAction::Forward, {}};
    return {LineAction::Discard, {}};
}

void ControlServer::setLimits(const Limits& limits) {
    limits_ = limits;
    limiter_ = HelloLimiter(limits.pinChecks);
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

void ControlServer::watch(sock::WaitSet& set) {
    listenerIndex_ = set.add(listenSocket_);
    // Without clients the slots are not touched at all: an idle engine's pass is
    // mostly cache misses, and a free slot's wait index and readiness are set
    // afresh when it is accepted.
    if (clientCount_ == 0) return;
    for (ClientSlot& slot : slots_) {
        // A slot whose hello waits for its check is not read, so it is not waited on:
        // its unread input would wake every wait at once.
        const bool reads = slot.state == SlotState::Closing || (slot.state == SlotState::Open && !slot.helloPending);
        slot.waitIndex = reads ? set.add(slot.socket) : -1;
    }
}

void ControlServer::noteReadiness(const sock::WaitSet& set) {
    readinessKnown_ = true;
    listenerReady_ = set.readable(listenerIndex_);
    if (clientCount_ == 0) return;
    for (ClientSlot& slot : slots_) slot.ready = set.readable(slot.waitIndex);
}

std::optional<std::string> ControlServer::poll(Clock::time_point now) {
    acceptWaiting(now);
    if (clientCount_ > 0) {
        expireDeadlines(now);
        checkPendingHellos(now);
        serviceClients(now);
    }
    warnLeftOut(now);
    readinessKnown_ = false;
    if (head_ == tail_) return std::nullopt;
    std::string line = std::move(queue_[head_]);
    queue_[head_].clear();
    head_ = (head_ + 1) % kQueueSlots;
    return line;
}

void ControlServer::acceptWaiting(Clock::time_point now) {
    if (listenSocket_ == kNoSocket || (readinessKnown_ && !listenerReady_)) return;
    // A few per pass: a connection flood waits in the backlog instead of holding the loop.
    for (int taken = 0; taken < limits_.acceptsPerPass; ++taken) {
        uint32_t peer = 0;
        SocketHandle c = sock::accept(listenSocket_, &peer);
        if (c == kNoSocket) return;
        ClientSlot* slot = slotForNewConnection();
        if (!slot) {
            sock::close(c);
            continue;
        }
        (void)sock::setNonBlocking(c);
        sock::setKeepAlive(c, kKeepAliveIdleMs, kKeepAliveIntervalMs);
        slot->socket = c;
        slot->state = SlotState::Open;
        slot->peerAddress = peer;
        slot->rxBuffer.clear();
        slot->txBuffer.clear();
        slot->authenticated = false;
        slot->helloPending = false;
        slot->rescan = false;
        slot->sendShut = false;
        slot->since = now;
        slot->ready = true;  // not waited on yet: read it in this pass
        ++clientCount_;
    }
}

ControlServer::ClientSlot* ControlServer::slotForNewConnection() {
    for (ClientSlot& slot : slots_) {
        if (slot.state == SlotState::Free) return &slot;
    }
    // Without a PIN every client is paired and none gives way. With one, a stranger
    // that has not paired yields its slot, so that idle connections cannot lock the
    // sender out: one already leaving first, then the oldest that has not even
    // sent a hello, then the oldest whose hello still waits for its check.
    if (pin_.empty()) return nullptr;
    ClientSlot* victim = nullptr;
    auto rank = [](const ClientSlot& s) {
        if (s.state == SlotState::Closing) return 0;
        return s.helloPending ? 2 : 1;
    };
    for (ClientSlot& slot : slots_) {
        if (slot.state == SlotState::Open && slot.authenticated) continue;
        if (!victim || rank(slot) < rank(*victim) || (rank(slot) == rank(*victim) && slot.since < victim->since)) {
            victim = &slot;
        }
    }
    if (victim) drop(*victim);
    return victim;
}

void ControlServer::expireDeadlines(Clock::time_point now) {
    for (ClientSlot& slot : slots_) {
        if (slot.state == SlotState::Closing && now >= slot.closeBy) {
            drop(slot);
        } else if (slot.state == SlotState::Open && !pin_.empty() && !slot.authenticated &&
                   now - slot.since >= limits_.helloDeadline) {
            if (slot.helloPending) {
                // Its turn did not come in time: told to wait, not that the PIN is wrong.
                (void)settleHello(slot, handleLine(slot.pendingHello, pin_, false, true), true, now);
            } else {
                drop(slot);
            }
        }
    }
}

void ControlServer::checkPendingHellos(Clock::time_point now) {
    if (pin_.empty()) return;
    // One check per connection in turn, starting after the last one served, so
    // that a client sending hello after hello gets no more turns than the others.
    for (int k = 0; k < kMaxClients; ++k) {
        const int i = (helloTurn_ + k) % kMaxClients;
        ClientSlot& slot = slots_[i];
        if (slot.state != SlotState::Open || !slot.helloPending) continue;
        if (!limiter_.tryTake(now)) {
            if (guessingLines_.allow(now) && warn_) {
                warn_(
                    "[engine] WARN: many hellos with a PIN at once (guessing?): PIN checks are rationed, "
                    "hellos wait their turn\n");
            }
            return;
        }
        helloTurn_ = (i + 1) % kMaxClients;
        const LineAction action = handleLine(slot.pendingHello, pin_, slot.authenticated, false);
        if (action.kind == LineAction::HelloAccepted) limiter_.giveBack();
        (void)settleHello(slot, action, false, now);
    }
}

ControlServer::Cut ControlServer::settleHello(ClientSlot& slot, const LineAction& action, bool throttled,
                                              Clock::time_point now) {
    slot.helloPending = false;
    slot.pendingHello.clear();
    if (action.kind == LineAction::HelloAccepted) {
        slot.authenticated = true;
        slot.rescan = true;  // lines that arrived behind the hello
        return reply(slot, action.reply) ? Cut::Continue : Cut::Closed;
    }
    warn("[engine] WARN: refused hello from " + dotted(slot.peerAddress) +
             (throttled ? ": PIN checks are rationed (too many attempts); told to wait and retry\n"
                        : ": wrong or missing PIN\n"),
         now);
    if (!reply(slot, action.reply)) return Cut::Closed;
    beginClose(slot, now);
    return Cut::Closed;
}

void ControlServer::serviceClients(Clock::time_point now) {
    for (ClientSlot& slot : slots_) {
        if (slot.state == SlotState::Open) {
            serviceOpen(slot, now);
        } else if (slot.state == SlotState::Closing) {
            serviceClosing(slot);
        }
    }
}

void ControlServer::serviceOpen(ClientSlot& slot, Clock::time_point now) {
    if (!slot.txBuffer.empty()) {
        flush(slot);
        if (slot.state != SlotState::Open) return;
    }
    if (slot.helloPending) return;
    if (slot.rescan) {
        slot.rescan = false;
        if (cutLines(slot, 0, now) != Cut::Continue) return;
    }
    if (readinessKnown_ && !slot.ready) return;
    const int n = readWithinBudget(slot, [&](const uint8_t* chunk, size_t size) {
        const size_t scanFrom = slot.rxBuffer.size();
        slot.rxBuffer.append(reinterpret_cast<const char*>(chunk), size);
        // Checked before any line is cut, so a chunk that completes an
        // over-long line still drops the client and the line is never handled.
        if (slot.rxBuffer.size() > kMaxBufferedBytes) {
            drop(slot);
            return false;
        }
        return cutLines(slot, scanFrom, now) == Cut::Continue;
    });
    if (n == 0 || n == -1) drop(slot);  // peer closed, or failed
}

void ControlServer::serviceClosing(ClientSlot& slot) {
    flush(slot);
    if (slot.state != SlotState::Closing) return;
    if (slot.txBuffer.empty() && !slot.sendShut) {
        sock::shutdownSend(slot.socket);
        slot.sendShut = true;
    }
    if (readinessKnown_ && !slot.ready) return;
    // What the client still sends is read and thrown away: closing with unread
    // input would make the system answer with a reset, and the reply would be lost.
    const int n = readWithinBudget(slot, [](const uint8_t*, size_t) { return true; });
    if (n == 0 || n == -1) drop(slot);
}

template <typename Take>
int ControlServer::readWithinBudget(ClientSlot& slot, Take&& take) {
    uint8_t chunk[kReceiveChunk];
    size_t budget = limits_.readBudget;
    int n = 0;
    // Within the budget only: a client that always has more waits for the next pass.
    while (budget > 0) {
        n = sock::receive(slot.socket, chunk, budget < sizeof chunk ? budget : sizeof chunk);
        if (n <= 0) break;
        budget -= static_cast<size_t>(n);
        if (!take(chunk, static_cast<size_t>(n))) return kStopped;
    }
    return n;
}

ControlServer::Cut ControlServer::cutLines(ClientSlot& slot, size_t scanFrom, Clock::time_point now) {
    // The text before scanFrom held no newline; lines are cut by position and the
    // consumed front is erased once, not once per line.
    size_t start = 0;
    size_t newline = slot.rxBuffer.find('\n', scanFrom);
    while (newline != std::string::npos) {
        std::string_view line(slot.rxBuffer.data() + start, newline - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = newline + 1;
        if (!line.empty()) {
            const Cut cut = runLine(slot, line, now);
            if (cut == Cut::Closed) return cut;  // the slot is closed and emptied
            if (cut == Cut::Paused) {
                slot.rxBuffer.erase(0, start);
                return cut;
            }
        }
        newline = slot.rxBuffer.find('\n', start);
    }
    slot.rxBuffer.erase(0, start);
    return Cut::Continue;
}

ControlServer::Cut ControlServer::runLine(ClientSlot& slot, std::string_view line, Clock::time_point now) {
    if (contains(line, kStatsType) && !contains(line, kPingType) && !contains(line, kHelloType)) {
        if (statsProvider_ && (pin_.empty() || slot.authenticated)) {
            return reply(slot, statsProvider_() + "\n") ? Cut::Continue : Cut::Closed;
        }
        return Cut::Continue;
    }
    const LineAction action = handleLine(line, pin_, slot.authenticated, false);
    switch (action.kind) {
        case LineAction::Echo: return reply(slot, action.reply) ? Cut::Continue : Cut::Closed;
        case LineAction::HelloAccepted:
        case LineAction::HelloRefused:
            if (!pin_.empty()) {
                // Checked when the ration allows; this client's later lines wait behind it.
                slot.helloPending = true;
                slot.pendingHello.assign(line);
                return Cut::Paused;
            }
            return settleHello(slot, action, false, now);
        case LineAction::Forward: enqueue(line); return Cut::Continue;
        case LineAction::Discard: return Cut::Continue;
    }
    return Cut::Continue;
}

bool ControlServer::reply(ClientSlot& slot, std::string_view text) {
    if (slot.txBuffer.empty()) {
        const int sent = sock::send(slot.socket, text.data(), text.size());
        if (sent > 0) text.remove_prefix(static_cast<size_t>(sent));
        if (text.empty()) return true;
    }
    // A client that does not read its echoes must not make the engine keep
    // its output without bound.
    if (slot.txBuffer.size() + text.size() > limits_.maxPendingOutput) {
        drop(slot);
        return false;
    }
    slot.txBuffer.append(text);
    return true;
}

void ControlServer::flush(ClientSlot& slot) {
    if (slot.txBuffer.empty()) return;
    const int sent = sock::send(slot.socket, slot.txBuffer.data(), slot.txBuffer.size());
    if (sent > 0) slot.txBuffer.erase(0, static_cast<size_t>(sent));
}

void ControlServer::beginClose(ClientSlot& slot, Clock::time_point now) {
    slot.state = SlotState::Closing;
    slot.authenticated = false;
    slot.helloPending = false;
    slot.rxBuffer.clear();
    slot.rxBuffer.shrink_to_fit();
    slot.closeBy = now + limits_.closeLinger;
    slot.sendShut = false;
    flush(slot);
    if (slot.txBuffer.empty()) {
        sock::shutdownSend(slot.socket);
        slot.sendShut = true;
    }
}

void ControlServer::enqueue(std::string_view line) {
    const int next = (tail_ + 1) % kQueueSlots;
    if (next == head_) return;  // full: dropped until the engine takes lines out
    queue_[tail_].assign(line);
    tail_ = next;
}

void ControlServer::drop(ClientSlot& slot) {
    if (slot.state == SlotState::Free) return;
    sock::close(slot.socket);
    slot.state = SlotState::Free;
    slot.rxBuffer.clear();
    slot.rxBuffer.shrink_to_fit();
    slot.txBuffer.clear();
    slot.txBuffer.shrink_to_fit();
    slot.pendingHello.clear();
    slot.authenticated = false;
    slot.helloPending = false;
    slot.rescan = false;
    slot.ready = false;
    --clientCount_;
}

void ControlServer::warn(const std::string& line, Clock::time_point now) {
    if (!warn_) return;
    warnLeftOut(now);
    if (refusedLines_.allow(now)) warn_(line);
}

void ControlServer::warnLeftOut(Clock::time_point now) {
    if (!warn_) return;
    if (const uint64_t n = refusedLines_.takeLeftOut(now)) {
        warn_("[engine] WARN: " + std::to_string(n) + " more refused hello" + (n == 1 ? "" : "s") + " not shown\n");
    }
}

bool ControlServer::hasAuthenticatedClient() const {
    if (pin_.empty()) return true;
    if (clientCount_ == 0) return false;
    for (const ClientSlot& slot : slots_) {
        if (slot.state == SlotState::Open && slot.authenticated) return true;
    }
    return false;
}

bool ControlServer::acceptsAudioFrom(uint32_t address) const {
    if (pin_.empty()) return true;
    for (const ClientSlot& slot : slots_) {
        if (slot.state == SlotState::Open && slot.authenticated && slot.peerAddress == address) return true;
    }
    return false;
}

void ControlServer::stop() {
    for (ClientSlot& slot : slots_) drop(slot);
    sock::close(listenSocket_);
    port_ = 0;
}
