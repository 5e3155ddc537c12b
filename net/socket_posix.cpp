/*
 * Carries the socket layer on POSIX calls: opening, connecting, waiting, receiving and sending
 * over IPv4. Addresses and ports are in host order at the interface and are converted where a
 * sockaddr_in is filled or read. Failures return as kNoSocket, false, 0, -1 or an enum value; the
 * system's reason stays in errno, to be read through lastError() before another call replaces it.
 * The poll waits share one wrapper: a timed connect uses it to learn when the attempt ended, and a
 * WaitSet to record which sockets are ready. Both datagram receives go through one helper, so they
 * drop oversized datagrams alike.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/socket_ops.h"

bool ensureWinsock() { return true; }

namespace sock {
namespace {

// Handles start out as int descriptors, so narrowing them from intptr_t loses nothing.
int fd(SocketHandle s) { return static_cast<int>(s); }

// poll rather than select: select is undefined for descriptors at or above
// FD_SETSIZE, which a process with many files open reaches. A signal that cuts
// the wait short gives an error; the callers loop and test their own flags.
int pollFor(pollfd* fds, nfds_t count, int ms) { return ::poll(fds, count, ms < 0 ? 0 : ms); }

// poll reports POLLHUP and POLLERR without being asked. They count as readable because a read then
// returns at once, with the end of the stream or the error.
constexpr short kReadableEvents = POLLIN | POLLHUP | POLLERR;

// Turns host order into network order: port 8080, 0x1F90, is stored as the bytes 1F 90.
sockaddr_in ipv4(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

}  // namespace

SocketHandle openUdp() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    return s < 0 ? kNoSocket : s;
}

SocketHandle openTcp() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    return s < 0 ? kNoSocket : s;
}

void close(SocketHandle& s) {
    if (s == kNoSocket) return;
    ::close(fd(s));
    // Cleared whatever close() returned, because Linux has released the descriptor even when it
    // reports an error. A second close through this handle then does nothing instead of hitting a
    // newer socket with the same number.
    s = kNoSocket;
}

void closeWithReset(SocketHandle& s) {
    if (s == kNoSocket) return;
    // A zero linger time makes close() send RST and discard unsent data.
    const linger off{1, 0};
    ::setsockopt(fd(s), SOL_SOCKET, SO_LINGER, &off, sizeof off);
    close(s);
}

bool bind(SocketHandle s, uint32_t address, uint16_t port) {
    const sockaddr_in sa = ipv4(address, port);
    return ::bind(fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

// After a bind to port 0 this gives the port the system picked.
uint16_t localPort(SocketHandle s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

// Has to be set before bind, which is where the system checks the port for conflicts.
void setReuseAddress(SocketHandle s) {
    const int on = 1;
    ::setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void setExclusiveAddress(SocketHandle) {}

void setReceiveBuffer(SocketHandle s, int bytes) { ::setsockopt(fd(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void shutdownSend(SocketHandle s) { ::shutdown(fd(s), SHUT_WR); }

bool setNonBlocking(SocketHandle s) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = ::fcntl(fd(s), F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd(s), F_SETFL, flags | O_NONBLOCK) == 0;
}

void setKeepAlive(SocketHandle s, uint32_t idleMs, uint32_t intervalMs) {
    const int on = 1;
    // Linux counts the keep-alive times in whole seconds.
    const int idle = static_cast<int>((idleMs + 999) / 1000);
    // Rounding up keeps a short time from turning into 0, which Linux refuses here: 1 ms gives
    // 1000 / 1000 = 1 and 1500 ms gives 2499 / 1000 = 2. An input of 0 stays 0.
    const int interval = static_cast<int>((intervalMs + 999) / 1000);
    ::setsockopt(fd(s), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd(s), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd(s), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

bool listen(SocketHandle s, int backlog) { return ::listen(fd(s), backlog) == 0; }

// kNoSocket stands for an error and, on a non-blocking listener, for an empty queue; errno tells
// which. peerAddress is left alone in both cases.
SocketHandle accept(SocketHandle s, uint32_t* peerAddress) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const int c = ::accept(fd(s), reinterpret_cast<sockaddr*>(&sa), &len);
    if (c < 0) return kNoSocket;
    if (peerAddress) *peerAddress = ntohl(sa.sin_addr.s_addr);
    return c;
}

bool connect(SocketHandle s, uint32_t address, uint16_t port) {
    const sockaddr_in sa = ipv4(address, port);
    return ::connect(fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

// The socket has to be non-blocking before the connect, or the connect itself could block beyond
// timeoutMs. The caller keeps the socket in every outcome and has to close it.
Connect connectWithTimeout(SocketHandle s, uint32_t address, uint16_t port, int timeoutMs) {
    if (!setNonBlocking(s)) return Connect::Error;
    const sockaddr_in sa = ipv4(address, port);
    if (::connect(fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return Connect::Connected;
    if (errno == ECONNREFUSED) return Connect::Refused;
    if (errno != EINPROGRESS) return Connect::Error;
    // A connect under way makes the socket writable when it ends, in failure as well as in
    // success, so SO_ERROR decides the result afterwards.
    pollfd p{fd(s), POLLOUT, 0};
    const int r = pollFor(&p, 1, timeoutMs);
    if (r < 0) return Connect::Error;
    // The attempt is still running at this point; closing the socket is what abandons it.
    if (r == 0) return Connect::TimedOut;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return Connect::Error;
    if (error == 0) return Connect::Connected;
    errno = error;  // the reason, for lastError()
    if (error == ECONNREFUSED) return Connect::Refused;
    // ETIMEDOUT means the system gave up on its own before the poll did, and callers see the same
    // result for both.
    return error == ETIMEDOUT ? Connect::TimedOut : Connect::Error;
}

bool resolveIpv4(const char* host, uint32_t& address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, host, &parsed) == 1) {
        address = ntohl(parsed.s_addr);
        return true;
    }
    addrinfo hints{};
    // With only IPv4 asked for, each result's address is a sockaddr_in, which the cast below
    // relies on.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    // Takes the first result, and copies it before the list is freed.
    address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return true;
}

Wait waitReadable(SocketHandle s, int waitMs) {
    pollfd p{fd(s), POLLIN, 0};
    const int r = pollFor(&p, 1, waitMs);
    if (r < 0) return Wait::Error;
    // With a single socket a positive count can only mean that one, so its events need no look.
    return r == 0 ? Wait::Timeout : Wait::Ready;
}

Wait WaitSet::wait(int waitMs) {
    pollfd fds[kCapacity];
    for (int i = 0; i < count_; ++i) fds[i] = pollfd{fd(handles_[i]), POLLIN, 0};
    const int r = pollFor(fds, static_cast<nfds_t>(count_), waitMs);
    // Every flag is rewritten on each wait, and a time-out or error clears them all, so readable()
    // does not report readiness from an earlier wait. An empty set passes a count of 0 and merely
    // sleeps.
    for (int i = 0; i < count_; ++i) ready_[i] = r > 0 && (fds[i].revents & kReadableEvents) != 0;
    if (r < 0) return Wait::Error;
    return r == 0 ? Wait::Timeout : Wait::Ready;
}

namespace {

int receiveFrom(SocketHandle s, uint8_t* buf, size_t cap, int flags, uint32_t* fromAddress, uint16_t* fromPort) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Linux cuts an oversized datagram to fit without an error; MSG_TRUNC makes it
    // report the full size instead, so the datagram is lost as it is on Windows.
    const ssize_t n = ::recvfrom(fd(s), buf, cap, flags | MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : -1;
    // n is the full size sent, not the bytes stored: 1500 for a cap of 1200 ends here as -1. The
    // datagram has already left the queue, so the next call reads the one after it.
    if (static_cast<size_t>(n) > cap) return -1;
    if (fromAddress) *fromAddress = ntohl(sa.sin_addr.s_addr);
    if (fromPort) *fromPort = ntohs(sa.sin_port);
    return static_cast<int>(n);
}

}  // namespace

int receiveDatagram(SocketHandle s, uint8_t* buf, size_t cap, uint32_t* fromAddress, uint16_t* fromPort) {
    const int n = receiveFrom(s, buf, cap, 0, fromAddress, fromPort);
    // kWouldBlock is turned into -1 here, while receiveDatagramNow passes it on; 0 remains a valid
    // empty datagram.
    return n < 0 ? -1 : n;
}

int receiveDatagramNow(SocketHandle s, uint8_t* buf, size_t cap, uint32_t* fromAddress, uint16_t* fromPort) {
    // MSG_DONTWAIT affects this one call, so even a blocking socket returns at once.
    return receiveFrom(s, buf, cap, MSG_DONTWAIT, fromAddress, fromPort);
}

int sendDatagram(SocketHandle s, const uint8_t* data, size_t size, uint32_t address, uint16_t port) {
    const sockaddr_in sa = ipv4(address, port);
    const ssize_t n = ::sendto(fd(s), data, size, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return n < 0 ? -1 : static_cast<int>(n);
}

int receive(SocketHandle s, uint8_t* buf, size_t cap) {
    const ssize_t n = ::recv(fd(s), buf, cap, 0);
    // 0 means that the peer has closed its sending side, provided cap is above 0.
    if (n >= 0) return static_cast<int>(n);
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : -1;
}

// May send only part of the data; the caller goes on from the returned count. MSG_NOSIGNAL turns a
// vanished peer into -1 with EPIPE instead of a SIGPIPE, which by default ends the process.
int send(SocketHandle s, const void* data, size_t size) {
    const ssize_t n = ::send(fd(s), data, size, MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int>(n);
}

int lastError() { return errno; }

std::string errorText(int code) { return std::strerror(code); }

bool isAddressInUse(int code) { return code == EADDRINUSE; }

}  // namespace sock
