#pragma once

// The engine's own ControlServer on a free port, pumped by a thread of the test
// as the engine's loop pumps it, for clients that need a well-behaved engine on
// the other side: the real PIN check, hello replies, echoes and limits. The lines
// it hands to the engine are kept for the test to read.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/control_server.h"

class ControlServerThread {
public:
    // An empty pin turns pairing off.
    explicit ControlServerThread(std::string pin = {}, const ControlServer::Limits& limits = {});
    ~ControlServerThread();
    ControlServerThread(const ControlServerThread&) = delete;
    ControlServerThread& operator=(const ControlServerThread&) = delete;

    // 0 when the server could not start.
    uint16_t port() const { return port_; }
    // The lines handed to the engine so far (from entitled clients: not pings,
    // hellos or stats requests), without line endings, in order.
    std::vector<std::string> lines() const;
    // Waits up to timeoutMs until a line handed to the engine contains `text`.
    bool waitForLine(const std::string& text, int timeoutMs) const;
    // The stats requests answered so far (a sender asks with every ping).
    int statsRequests() const { return statsRequests_; }
    // Closes every connection and the listener, as an engine that ends does.
    void stop();

private:
    void run();

    ControlServer server_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stopServer_{false};
    std::atomic<int> statsRequests_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};
