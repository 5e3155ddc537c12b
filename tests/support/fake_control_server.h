#pragma once

// A control server on 127.0.0.1 (port 0) in a thread of the test that misbehaves
// as no engine should, for the clients' handling of it: Behaviour::Silent reads
// everything and never answers; Behaviour::HangUp closes every connection as soon
// as it has been accepted. Tests that need a well-behaved server use the real one
// (support/control_server_thread.h).

#include <atomic>
#include <cstdint>
#include <thread>

#include "net/socket_ops.h"

class FakeControlServer {
public:
    enum class Behaviour { Silent, HangUp };

    explicit FakeControlServer(Behaviour behaviour);
    ~FakeControlServer();
    FakeControlServer(const FakeControlServer&) = delete;
    FakeControlServer& operator=(const FakeControlServer&) = delete;

    uint16_t port() const { return port_; }

private:
    void run();

    Behaviour behaviour_;
    SocketHandle listen_ = kNoSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
