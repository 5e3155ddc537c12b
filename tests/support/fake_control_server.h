#pragma once

// A small control server on 127.0.0.1 (port 0) in a thread of the test, speaking
// the engine's documented replies: a ping line is echoed; a hello is answered
// with hello_ok when pairing is off or its "pin" string equals the PIN, otherwise
// with hello_err and the connection is closed. Other lines are only recorded.
// Behaviour::Silent never answers anything; Behaviour::HangUp closes every
// connection as soon as it has been accepted.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket_ops.h"

class FakeControlServer {
public:
    enum class Behaviour { Answer, Silent, HangUp };

    explicit FakeControlServer(std::string pin = {}, Behaviour behaviour = Behaviour::Answer);
    ~FakeControlServer();
    FakeControlServer(const FakeControlServer&) = delete;
    FakeControlServer& operator=(const FakeControlServer&) = delete;

    uint16_t port() const { return port_; }
    // Every line received so far, without line endings, in order.
    std::vector<std::string> lines() const;
    // Waits up to timeoutMs until a received line contains `text`.
    bool waitForLine(const std::string& text, int timeoutMs) const;
    // Closes every client connection (the engine going away).
    void dropClients() { dropRequested_ = true; }

    // The documented pin comparison, for the server and its own test.
    static bool pinMatches(const std::string& line, const std::string& pin);

private:
    void run();

    std::string pin_;
    Behaviour behaviour_;
    SocketHandle listen_ = kNoSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dropRequested_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};
