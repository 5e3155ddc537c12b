#pragma once

#include <cstddef>
#include <cstdint>

#include "net/socket_ops.h"

// The engine's audio socket: IPv4 UDP, blocking, waited on with a time-out.
class UdpReceiver {
public:
    UdpReceiver() = default;
    ~UdpReceiver() { close(); }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    // Binds 0.0.0.0:port (0 picks a free port). On failure no socket is left open.
    [[nodiscard]] bool bind(uint16_t port);
    // The bound port as the socket library reports it; 0 before a bind.
    uint16_t port() const { return port_; }
    // Waits up to waitMs for one datagram and copies it into buf. Returns its size,
    // or -1 on time-out, error, or a datagram larger than cap (which is lost).
    // fromAddress, when given, receives the sender's IPv4 address.
    [[nodiscard]] int receive(uint8_t* buf, size_t cap, int waitMs, uint32_t* fromAddress = nullptr);
    void close();

private:
    SocketHandle socket_ = kNoSocket;
    uint16_t port_ = 0;
};
