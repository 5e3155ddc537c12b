#include "net/udp_receiver.h"

bool UdpReceiver::bind(uint16_t port) {
    if (!ensureWinsock()) return false;
    if (socket_ != kNoSocket) {
        close();
        port_ = 0;
    }
    SocketHandle s = sock::openUdp();
    if (s == kNoSocket) return false;
    sock::setExclusiveAddress(s);
    sock::setReceiveBuffer(s, kReceiveBufferBytes);
    // Non-blocking, so that a burst is read until it is empty and a readiness seen
    // by a shared wait never turns into a blocking call.
    if (!sock::setNonBlocking(s) || !sock::bind(s, sock::kAnyAddress, port)) {
        sock::close(s);
        return false;
    }
    if (const uint16_t bound = sock::localPort(s)) port_ = bound;
    socket_ = s;
    return true;
}

int UdpReceiver::receive(uint8_t* buf, size_t cap, int waitMs, uint32_t* fromAddress, uint16_t* fromPort) {
    if (socket_ == kNoSocket) return -1;
    if (sock::waitReadable(socket_, waitMs) != sock::Wait::Ready) return -1;
    return sock::receiveDatagram(socket_, buf, cap, fromAddress, fromPort);
}

int UdpReceiver::receiveNow(uint8_t* buf, size_t cap, uint32_t* fromAddress, uint16_t* fromPort) {
    if (socket_ == kNoSocket) return -1;
    return sock::receiveDatagramNow(socket_, buf, cap, fromAddress, fromPort);
}

void UdpReceiver::close() { sock::close(socket_); }
