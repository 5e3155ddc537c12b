#pragma once

// The small socket layer under UdpReceiver and ControlServer. One implementation
// per platform (socket_posix.cpp, socket_win32.cpp), chosen by the build; callers
// never see the platform's types. IPv4 addresses are in host byte order.

#include <cstddef>
#include <cstdint>
#include <string>

using SocketHandle = intptr_t;
constexpr SocketHandle kNoSocket = -1;

// Starts the socket library once per process (WSAStartup 2.2 on Windows; nothing
// to start elsewhere). Thread-safe; later calls return the first call's outcome.
[[nodiscard]] bool ensureWinsock();

namespace sock {

constexpr uint32_t kAnyAddress = 0;
constexpr uint32_t kLoopback = 0x7F000001;

enum class Wait { Ready, Timeout, Error };

// Result of a non-blocking stream receive when no data is waiting.
constexpr int kWouldBlock = -2;

SocketHandle openUdp();
SocketHandle openTcp();
// Closes an open handle and sets it to kNoSocket; safe on kNoSocket.
void close(SocketHandle& s);
// Closes a stream socket with a reset instead of an orderly shutdown, as a peer
// that vanished does; sets it to kNoSocket. Safe on kNoSocket.
void closeWithReset(SocketHandle& s);

[[nodiscard]] bool bind(SocketHandle s, uint32_t address, uint16_t port);
// The bound local port, or 0 when the query fails.
uint16_t localPort(SocketHandle s);
void setReuseAddress(SocketHandle s);
[[nodiscard]] bool setNonBlocking(SocketHandle s);
// TCP keep-alive: first probe after idleMs without traffic, then every intervalMs.
void setKeepAlive(SocketHandle s, uint32_t idleMs, uint32_t intervalMs);
[[nodiscard]] bool listen(SocketHandle s, int backlog);
// A waiting connection, or kNoSocket. peerAddress may be null.
SocketHandle accept(SocketHandle s, uint32_t* peerAddress);
// Blocking connect, for clients and tests.
[[nodiscard]] bool connect(SocketHandle s, uint32_t address, uint16_t port);

enum class Connect { Connected, Refused, TimedOut, Error };
// Connects within timeoutMs. The socket is left non-blocking whatever the outcome.
// Refused: the host answered that nothing listens on the port.
[[nodiscard]] Connect connectWithTimeout(SocketHandle s, uint32_t address, uint16_t port, int timeoutMs);

// Resolves a dotted IPv4 address or a host name to an IPv4 address (host order).
// May block on a name lookup. False when the name has no IPv4 address.
[[nodiscard]] bool resolveIpv4(const char* host, uint32_t& address);

// Waits up to waitMs for the socket to become readable.
Wait waitReadable(SocketHandle s, int waitMs);

// One datagram into buf: its size, or -1 on error. A datagram larger than cap is
// consumed and lost, and gives -1, on every platform. fromAddress may be null.
int receiveDatagram(SocketHandle s, uint8_t* buf, size_t cap, uint32_t* fromAddress);
// Sends one datagram; the bytes sent or -1.
int sendDatagram(SocketHandle s, const uint8_t* data, size_t size, uint32_t address, uint16_t port);

// Stream receive: bytes (> 0), 0 when the peer closed, kWouldBlock, or -1 on error.
int receive(SocketHandle s, uint8_t* buf, size_t cap);
// One send call; never raises a signal when the peer has gone. Bytes sent or -1.
int send(SocketHandle s, const void* data, size_t size);

// The calling thread's last socket error (errno, WSAGetLastError()): read it right
// after the call that failed, before anything else can replace it. A connect that
// fails leaves its reason here too.
int lastError();
// The system's own words for an error code, without a line end.
std::string errorText(int code);
// The code says that another socket holds the address and port.
bool isAddressInUse(int code);

}  // namespace sock
