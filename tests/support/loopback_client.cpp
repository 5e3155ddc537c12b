/*
 * Connects to a loopback server and gives tests sends and reads bounded by a deadline. The socket
 * is waited on in slices of 10 ms, so each read loop can check its deadline between them.
 * readLine() may receive more than one line; the surplus stays in pending_, which later reads use
 * up before they turn to the socket.
 */
#include "support/loopback_client.h"

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

LoopbackClient::LoopbackClient(uint16_t port, uint32_t from, int receiveBuffer) {
    if (!ensureWinsock()) return;
    s_ = sock::openTcp();
    if (s_ == kNoSocket) return;
    if (receiveBuffer > 0) sock::setReceiveBuffer(s_, receiveBuffer);
    if (from != 0 && !sock::bind(s_, from, 0)) sock::close(s_);
    // A failed bind has left s_ at kNoSocket, which skips the connect; connected() then reports
    // false for either failure.
    if (s_ != kNoSocket && !sock::connect(s_, sock::kLoopback, port)) sock::close(s_);
}

LoopbackClient::~LoopbackClient() { sock::close(s_); }

void LoopbackClient::send(const std::string& text) {
    size_t done = 0;
    while (s_ != kNoSocket && done < text.size()) {
        const int n = sock::send(s_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        // A send may take only part of the text, so the next one starts after the bytes already
        // accepted.
        done += static_cast<size_t>(n);
    }
}

std::string LoopbackClient::read(size_t bytes, Timeout timeout) {
    std::string got = pending_.substr(0, bytes);
    pending_.erase(0, got.size());
    const auto deadline = Clock::now() + timeout;
    while (got.size() < bytes && Clock::now() < deadline) {
        if (sock::waitReadable(s_, 10) != sock::Wait::Ready) continue;
        uint8_t buf[4096];
        // Asks for no more than is still missing, so nothing read here has to go back to pending_.
        const int n = sock::receive(s_, buf, std::min(sizeof buf, bytes - got.size()));
        if (n <= 0) break;
        got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    return got;
}

std::string LoopbackClient::readLine(Timeout timeout) {
    const auto deadline = Clock::now() + timeout;
    size_t nl = pending_.find('\n');
    while (nl == std::string::npos && Clock::now() < deadline) {
        if (sock::waitReadable(s_, 10) != sock::Wait::Ready) continue;
        uint8_t buf[4096];
        const int n = sock::receive(s_, buf, sizeof buf);
        if (n <= 0) break;
        pending_.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        nl = pending_.find('\n');
    }
    // If "a\nb\n" arrives at once, nl is 1 and take is 2: this call returns "a\n", and the next
    // finds "b\n" in pending_ without receiving. With no newline by the end, the partial text is
    // handed out and pending_ is left empty.
    const size_t take = nl == std::string::npos ? pending_.size() : nl + 1;
    std::string line = pending_.substr(0, take);
    pending_.erase(0, take);
    return line;
}

std::string LoopbackClient::request(const std::string& line, Timeout timeout) {
    send(line + "\n");
    return readLine(timeout);
}

bool LoopbackClient::closedByPeer(Timeout timeout) {
    pending_.clear();
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (sock::waitReadable(s_, 10) != sock::Wait::Ready) continue;
        uint8_t buf[4096];
        const int n = sock::receive(s_, buf, sizeof buf);
        // 0 is an orderly close and -1 a failed connection; data or any other result keeps the
        // loop waiting until the deadline.
        if (n == 0 || n == -1) return true;
    }
    return false;
}

bool LoopbackClient::silent(Timeout wait) {
    // Bytes left over from an earlier readLine() count as something received, so they make this
    // false without a wait.
    return pending_.empty() && sock::waitReadable(s_, static_cast<int>(wait.count())) == sock::Wait::Timeout;
}

void LoopbackClient::reset() { sock::closeWithReset(s_); }

void LoopbackClient::close() { sock::close(s_); }

uint16_t closedLoopbackPort() {
    if (!ensureWinsock()) return 0;
    SocketHandle s = sock::openTcp();
    // The system picks the port, which has to be read while the socket is still open; 0 reports a
    // failure.
    const uint16_t port = s != kNoSocket && sock::bind(s, sock::kLoopback, 0) ? sock::localPort(s) : 0;
    sock::close(s);
    return port;
}
