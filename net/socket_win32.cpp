/*
 * Wraps Winsock calls so that callers deal in SocketHandle values and IPv4 addresses and ports in
 * host byte order. Handles go through raw() and wrap(), and ipv4() builds each outgoing address.
 * Failures come back as kNoSocket, false, -1 or an enum value, with Winsock's own code left for
 * lastError(). ensureWinsock() has to succeed before a socket is opened; resolveIpv4() is the one
 * function in the sock namespace here that calls it itself. Waits with a time-out go through
 * select().
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <mutex>

#include "net/socket_ops.h"

bool ensureWinsock() {
    static std::once_flag once;
    static bool started = false;
    // Threads that arrive together wait here until the first has set the result. A failed start-up
    // is remembered too, so later calls return false without another attempt.
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

namespace sock {
namespace {

SOCKET raw(SocketHandle s) { return static_cast<SOCKET>(s); }

// select's time-out: whole seconds and the remaining microseconds.
timeval toTimeval(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // 1500 ms becomes 1 s and 500000 us; the remainder keeps this field below one second.
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

SocketHandle wrap(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s); }

// Takes host byte order and stores network order: loopback is passed as 0x7F000001 and lies in
// memory as 7F 00 00 01.
sockaddr_in ipv4(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

}  // namespace

SocketHandle openUdp() { return wrap(::socket(AF_INET, SOCK_DGRAM, 0)); }

SocketHandle openTcp() { return wrap(::socket(AF_INET, SOCK_STREAM, 0)); }

void close(SocketHandle& s) {
    if (s == kNoSocket) return;
    ::closesocket(raw(s));
    // The caller's variable is cleared because Windows may give the same handle value to a new
    // socket; a second close then does nothing instead of closing that one.
    s = kNoSocket;
}

void closeWithReset(SocketHandle& s) {
    if (s == kNoSocket) return;
    // A zero linger time makes closesocket() send RST and discard unsent data.
    linger off{};
    off.l_onoff = 1;
    off.l_linger = 0;
    ::setsockopt(raw(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
    close(s);
}

bool bind(SocketHandle s, uint32_t address, uint16_t port) {
    const sockaddr_in sa = ipv4(address, port);
    return ::bind(raw(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

// Tells which port the system picked after a bind to port 0. A result of 0 means the query failed
// or the socket has no port yet.
uint16_t localPort(SocketHandle s) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getsockname(raw(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

void setReuseAddress(SocketHandle s) {
    // Windows' SO_REUSEADDR would let any program bind this port beside the
    // engine and take its connections; a listener rebinds over old connections
    // without it. So the port is claimed exclusively instead.
    setExclusiveAddress(s);
}

// Has to come before bind() to have an effect, the order UdpReceiver::bind keeps.
void setExclusiveAddress(SocketHandle s) {
    const BOOL on = TRUE;
    ::setsockopt(raw(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

void setReceiveBuffer(SocketHandle s, int bytes) {
    ::setsockopt(raw(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

// Ends the sending direction only: the peer reads the end of the stream after the queued data, and
// this side can still receive.
void shutdownSend(SocketHandle s) { ::shutdown(raw(s), SD_SEND); }

bool setNonBlocking(SocketHandle s) {
    u_long on = 1;
    return ::ioctlsocket(raw(s), FIONBIO, &on) == 0;
}

// Both times are in milliseconds: the idle time before the first probe, then the gap between
// probes that go unanswered.
void setKeepAlive(SocketHandle s, uint32_t idleMs, uint32_t intervalMs) {
    tcp_keepalive settings{};
    settings.onoff = 1;
    settings.keepalivetime = idleMs;
    settings.keepaliveinterval = intervalMs;
    // WSAIoctl requires somewhere to put the byte count when no OVERLAPPED is given, even though
    // the value is not used.
    DWORD returned = 0;
    ::WSAIoctl(raw(s), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr, nullptr);
}

bool listen(SocketHandle s, int backlog) { return ::listen(raw(s), backlog) == 0; }

SocketHandle accept(SocketHandle s, uint32_t* peerAddress) {
    sockaddr_in sa{};
    int len = sizeof sa;
    const SOCKET c = ::accept(raw(s), reinterpret_cast<sockaddr*>(&sa), &len);
    if (c == INVALID_SOCKET) return kNoSocket;
    if (peerAddress) *peerAddress = ntohl(sa.sin_addr.s_addr);
    return static_cast<SocketHandle>(c);
}

bool connect(SocketHandle s, uint32_t address, uint16_t port) {
    const sockaddr_in sa = ipv4(address, port);
    return ::connect(raw(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

// Starts a non-blocking connect and lets select() wait for its outcome. The socket stays
// non-blocking afterwards, whatever the result.
Connect connectWithTimeout(SocketHandle s, uint32_t address, uint16_t port, int timeoutMs) {
    if (!setNonBlocking(s)) return Connect::Error;
    const sockaddr_in sa = ipv4(address, port);
    if (::connect(raw(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return Connect::Connected;
    // Read at once, since a later Winsock call may replace the code. WSAEWOULDBLOCK is the normal
    // answer here and means the connect is under way.
    const int started = ::WSAGetLastError();
    if (started == WSAECONNREFUSED) return Connect::Refused;
    if (started != WSAEWOULDBLOCK) return Connect::Error;
    // A failed non-blocking connect is reported in the exception set, not the write set.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(raw(s), &writable);
    FD_SET(raw(s), &failed);
    timeval tv = toTimeval(timeoutMs);
    // Winsock ignores the first argument, so 0 will do.
    const int r = ::select(0, nullptr, &writable, &failed, &tv);
    if (r == SOCKET_ERROR) return Connect::Error;
    // The attempt is still pending on the socket at this point; the caller decides whether to
    // close it.
    if (r == 0) return Connect::TimedOut;
    if (FD_ISSET(raw(s), &writable)) return Connect::Connected;
    // Ended but not writable means the connect failed, and SO_ERROR holds the reason.
    int error = 0;
    int len = sizeof error;
    if (::getsockopt(raw(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) return Connect::Error;
    ::WSASetLastError(error);  // the reason, for lastError()
    if (error == WSAECONNREFUSED) return Connect::Refused;
    // The system's own connect time-out can expire before timeoutMs and is reported the same way.
    return error == WSAETIMEDOUT ? Connect::TimedOut : Connect::Error;
}

bool resolveIpv4(const char* host, uint32_t& address) {
    if (!ensureWinsock()) return false;
    in_addr parsed{};
    // A dotted address is parsed here and needs no name lookup.
    if (::inet_pton(AF_INET, host, &parsed) == 1) {
        address = ntohl(parsed.s_addr);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the same address from being listed once per type; the address
    // itself serves TCP as well.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    // The first result is taken. The cast holds because the hints ask for AF_INET alone, and the
    // value must be copied out before the list is freed.
    address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return true;
}

// Ready means that the next read or accept has something to report, which can also be an error or
// the end of the stream.
Wait waitReadable(SocketHandle s, int waitMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(raw(s), &readable);
    timeval tv = toTimeval(waitMs);
    const int r = ::select(0, &readable, nullptr, nullptr, &tv);
    if (r == SOCKET_ERROR) return Wait::Error;
    return r == 0 ? Wait::Timeout : Wait::Ready;
}

Wait WaitSet::wait(int waitMs) {
    // Winsock's select() fails when it is given no sockets at all, so an empty set sleeps for the
    // time instead.
    if (count_ == 0) {
        ::Sleep(static_cast<DWORD>(waitMs < 0 ? 0 : waitMs));
        return Wait::Timeout;
    }
    // Windows' fd_set is an array of handles with a count, so any handle value fits.
    fd_set readable;
    FD_ZERO(&readable);
    // FD_SET silently drops handles beyond FD_SETSIZE, so the count must stay within it.
    for (int i = 0; i < count_; ++i) FD_SET(raw(handles_[i]), &readable);
    timeval tv = toTimeval(waitMs < 0 ? 0 : waitMs);
    const int r = ::select(0, &readable, nullptr, nullptr, &tv);
    // The flags are rewritten before the error return, so a failed or timed-out wait leaves no old
    // readiness behind.
    for (int i = 0; i < count_; ++i) ready_[i] = r > 0 && FD_ISSET(raw(handles_[i]), &readable);
    if (r == SOCKET_ERROR) return Wait::Error;
    return r == 0 ? Wait::Timeout : Wait::Ready;
}

int receiveDatagramNow(SocketHandle s, uint8_t* buf, size_t cap, uint32_t* fromAddress, uint16_t* fromPort) {
    sockaddr_in sa{};
    int len = sizeof sa;
    // An oversized datagram fails with WSAEMSGSIZE and is discarded.
    const int n = ::recvfrom(raw(s), reinterpret_cast<char*>(buf), static_cast<int>(cap), 0,
                             reinterpret_cast<sockaddr*>(&sa), &len);
    // An empty queue gives kWouldBlock only on a non-blocking socket; a blocking one would wait in
    // recvfrom(). A result of 0 is a valid, empty datagram.
    if (n == SOCKET_ERROR) return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
    if (fromAddress) *fromAddress = ntohl(sa.sin_addr.s_addr);
    if (fromPort) *fromPort = ntohs(sa.sin_port);
    return n;
}

// Folds negative results into -1, for callers such as UdpReceiver::receive that have already
// waited.
int receiveDatagram(SocketHandle s, uint8_t* buf, size_t cap, uint32_t* fromAddress, uint16_t* fromPort) {
    const int n = receiveDatagramNow(s, buf, cap, fromAddress, fromPort);
    return n < 0 ? -1 : n;
}

int sendDatagram(SocketHandle s, const uint8_t* data, size_t size, uint32_t address, uint16_t port) {
    const sockaddr_in sa = ipv4(address, port);
    const int n = ::sendto(raw(s), reinterpret_cast<const char*>(data), static_cast<int>(size), 0,
                           reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return n == SOCKET_ERROR ? -1 : n;
}

// For a stream, 0 means that the peer has finished sending, unlike kWouldBlock, where data may
// still come.
int receive(SocketHandle s, uint8_t* buf, size_t cap) {
    const int n = ::recv(raw(s), reinterpret_cast<char*>(buf), static_cast<int>(cap), 0);
    if (n != SOCKET_ERROR) return n;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

// A non-blocking stream may accept fewer bytes than size, and the caller has to send the rest. A
// full send buffer gives -1, with WSAEWOULDBLOCK in lastError().
int send(SocketHandle s, const void* data, size_t size) {
    const int n = ::send(raw(s), static_cast<const char*>(data), static_cast<int>(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// The code is kept per thread and may be replaced by the next Winsock call, so it should be read
// right after the failure.
int lastError() { return ::WSAGetLastError(); }

std::string errorText(int code) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and writes its address into the pointer,
    // hence the cast of &text and the LocalFree below. IGNORE_INSERTS leaves placeholders alone,
    // as no arguments are passed.
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string s = n && text ? std::string(text, n) : "socket error " + std::to_string(code);
    if (text) ::LocalFree(text);
    // The system's messages end in a full stop and a line end.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s;
}

// A port held with exclusive use (and, under Wine, one held by a host process)
// refuses a bind with "access denied" rather than "in use".
bool isAddressInUse(int code) { return code == WSAEADDRINUSE || code == WSAEACCES; }

}  // namespace sock
