#pragma once

#include <cstddef>
#include <cstdint>

#include "net/socket_ops.h"

// The engine's audio socket: IPv4 UDP, non-blocking, waited on with a time-out
// alone (receive) or beside the control sockets (watch, then receiveNow).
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
    [[nodiscard]] int receive(uint8_t* buf, size_t cap, int waitMs, uint32_t* fromAddress = nullptr,
                              uint16_t* fromPort = nullptr);
    // One datagram that is already queued: its size, sock::kWouldBlock when none
    // is, or -1 (error, or an oversized datagram, which is lost).
    [[nodiscard]] int receiveNow(uint8_t* buf, size_t cap, uint32_t* fromAddress, uint16_t* fromPort);
    // Adds the socket to a wait; its index there, or -1 without a socket.
    int watch(sock::WaitSet& set) const { return set.add(socket_); }
    void close();

    // Room in the kernel for a burst: about a second of audio at a high packet
    // rate, so that a pass busy decoding does not lose what arrives meanwhile.
    static constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

private:
    SocketHandle socket_ = kNoSocket;
    uint16_t port_ = 0;
};
