#pragma once

// The small socket layer under UdpReceiver and ControlServer. Its logic is one
// file (socket_ops.cpp); what each platform does differently is that platform's
// posix/socket_native.h or win32/socket_native.h, chosen by the build. Callers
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
// Lets a restarted server bind its port again at once (SO_REUSEADDR on POSIX).
// On Windows SO_REUSEADDR would let another program bind the same port beside
// this one and take its traffic, so there the port is claimed exclusively instead.
void setReuseAddress(SocketHandle s);
// Claims the port so that no other socket can bind it beside this one: explicit
// on Windows (SO_EXCLUSIVEADDRUSE); POSIX sockets without SO_REUSEADDR already are.
void setExclusiveAddress(SocketHandle s);
// Asks for a kernel receive buffer of this many bytes (the system may cap it).
void setReceiveBuffer(SocketHandle s, int bytes);
// Ends the sending side of a stream after what is queued has gone out (FIN); the
// receiving side stays open.
void shutdownSend(SocketHandle s);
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

// One wait on several sockets at once (epoll on Linux, select on Windows, whose
// sets hold handles rather than bits). A socket counts as ready when a read would
// not block: data, a closed peer or an error. Where the system keeps a watch list
// of its own (Linux), a set waited on again with the same sockets is not handed to
// it again: a loop that waits on the same sockets pass after pass, as the engine's
// does, pays for the wait alone rather than for setting up a watch on every socket.
class WaitSet {
public:
    static constexpr int kCapacity = 16;

    // What the system was last told to watch: its handle for the list (-1 for
    // none), the sockets on it, and how many sockets the process had closed then.
    // A closed socket's number can come back as another socket, which the list
    // would not know, so a close anywhere makes the next wait register afresh.
    struct Registration {
        intptr_t handle = -1;
        SocketHandle sockets[kCapacity] = {};
        int count = 0;
        unsigned closes = 0;
    };

    WaitSet() = default;
    ~WaitSet();
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    void clear() { count_ = 0; }
    // The socket's index for readable(), or -1 when the set is full or s is kNoSocket.
    int add(SocketHandle s) {
        if (s == kNoSocket || count_ >= kCapacity) return -1;
        handles_[count_] = s;
        ready_[count_] = false;
        return count_++;
    }
    int size() const { return count_; }
    // Waits up to waitMs for any socket of the set; an empty set just sleeps.
    Wait wait(int waitMs);
    bool readable(int index) const { return index >= 0 && index < count_ && ready_[index]; }

private:
    SocketHandle handles_[kCapacity] = {};
    bool ready_[kCapacity] = {};
    int count_ = 0;
    Registration registered_;
};

// One datagram into buf: its size, or -1 on error. A datagram larger than cap is
// consumed and lost, and gives -1, on every platform. fromAddress may be null.
int receiveDatagram(SocketHandle s, uint8_t* buf, size_t cap, uint32_t* fromAddress, uint16_t* fromPort = nullptr);
// As receiveDatagram, without waiting: kWouldBlock when no datagram is queued.
// The socket must be non-blocking on Windows.
int receiveDatagramNow(SocketHandle s, uint8_t* buf, size_t cap, uint32_t* fromAddress, uint16_t* fromPort);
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
