#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "net/socket_ops.h"

// A blocking TCP client of a server on 127.0.0.1, as the tests of the control port
// talk to it: optionally from another local address (127.0.0.2 is local on Linux
// and another peer to the server) or with a small receive window. Every read has
// a time-out, so that a server that falls silent fails the test instead of hanging it.
class LoopbackClient {
public:
    using Timeout = std::chrono::milliseconds;

    // receiveBuffer > 0 is set before connecting, so that the window is small from the start.
    explicit LoopbackClient(uint16_t port, uint32_t from = 0, int receiveBuffer = 0);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return s_ != kNoSocket; }
    // All of `text`, unless the connection fails first.
    void send(const std::string& text);
    // Reads until `bytes` have arrived, the peer closed, or the time-out passed.
    std::string read(size_t bytes, Timeout timeout = Timeout(10000));
    // One line with its "\n", or what came before a close or the time-out.
    std::string readLine(Timeout timeout = Timeout(10000));
    // Sends `line` and "\n" and reads the reply line.
    std::string request(const std::string& line, Timeout timeout = Timeout(10000));
    // True when the server closed the connection (orderly or with a reset) within
    // the time-out; whatever else arrives meanwhile is read and dropped.
    bool closedByPeer(Timeout timeout = Timeout(10000));
    // Nothing arrives within the wait.
    bool silent(Timeout wait = Timeout(100));
    // Closes with a reset, as a peer that vanishes does.
    void reset();
    void close();
    SocketHandle handle() const { return s_; }

private:
    SocketHandle s_ = kNoSocket;
    std::string pending_;  // received past the last line read
};

// A TCP port on 127.0.0.1 on which nothing listens: bound once, then released.
uint16_t closedLoopbackPort();
