// The socket layer's logic, the same on every platform: both speak the same BSD
// calls on IPv4 addresses. What differs (the handle type, the error codes, the
// non-blocking switch, a few flags, the wait, startup) is in the platform's
// socket_native.h, one per platform folder, chosen by CMake.

#include "net/socket_ops.h"

#include <atomic>

#include "socket_native.h"

// On POSIX this has nothing to start and returns true. resolveIpv4 calls it itself, but openUdp
// and openTcp do not, so where startup does real work it has to run before the first socket is
// opened.
bool ensureWinsock() { return sock::native::startup(); }

namespace sock {
namespace {

native::Socket raw(SocketHandle s) { return static_cast<native::Socket>(s); }

// The platform's invalid value is mapped by comparison rather than by the cast, so callers can
// test for kNoSocket whatever the native handle type is.
SocketHandle wrap(native::Socket s) { return s == native::kInvalidSocket ? kNoSocket : static_cast<SocketHandle>(s); }

// A negative wait means "do not wait", never "wait for ever".
int waitTime(int ms) { return ms < 0 ? 0 : ms; }

// Takes host order and stores network order: kLoopback, 0x7F000001, lies in memory as the bytes 7F
// 00 00 01. The braces zero the padding too.
sockaddr_in ipv4(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

const sockaddr* asAddress(const sockaddr_in* sa) { return reinterpret_cast<const sockaddr*>(sa); }
sockaddr* asAddress(sockaddr_in* sa) { return reinterpret_cast<sockaddr*>(sa); }

// T must be the exact type the option expects, because its size is passed as the option length: an
// int for SO_RCVBUF, a linger for SO_LINGER. The result is dropped, so a refused option goes
// unnoticed by the caller.
template <typename T>
void setOption(SocketHandle s, int level, int name, const T& value) {
    ::setsockopt(raw(s), level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// Expects a count as poll returns it: negative for an error, 0 for a time-out, and a positive
// number of ready sockets, which becomes Ready.
Wait waitOutcome(int waited) {
    if (waited < 0) return Wait::Error;
    return waited == 0 ? Wait::Timeout : Wait::Ready;
}

}  // namespace

SocketHandle openUdp() { return wrap(::socket(AF_INET, SOCK_DGRAM, 0)); }

SocketHandle openTcp() { return wrap(::socket(AF_INET, SOCK_STREAM, 0)); }

namespace {
// Every close through this layer, for the wait sets' registrations (see WaitSet).
std::atomic<unsigned> closes{0};
}  // namespace

void close(SocketHandle& s) {
    if (s == kNoSocket) return;
    native::closeSocket(raw(s));
    // The system may give a closed descriptor's number to the next socket. If 7 is closed and
    // opened again as 7, a WaitSet's handles still match its registration; only the changed count
    // makes the next wait build a new list.
    closes.fetch_add(1, std::memory_order_relaxed);
    s = kNoSocket;
}

void closeWithReset(SocketHandle& s) {
    if (s == kNoSocket) return;
    // A zero linger time makes the close send RST and discard unsent data.
    const linger off{1, 0};
    setOption(s, SOL_SOCKET, SO_LINGER, off);
    // Goes through this layer's close so that the count rises and the handle is reset. The linger
    // option must already be set, as it takes effect at the close.
    close(s);
}

bool bind(SocketHandle s, uint32_t address, uint16_t port) {
    const sockaddr_in sa = ipv4(address, port);
    return ::bind(raw(s), asAddress(&sa), sizeof sa) == 0;
}

uint16_t localPort(SocketHandle s) {
    sockaddr_in sa{};
    native::Length len = sizeof sa;
    if (::getsockname(raw(s), asAddress(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

void setReuseAddress(SocketHandle s) { native::setReuseAddress(raw(s)); }

void setExclusiveAddress(SocketHandle s) { native::setExclusiveAddress(raw(s)); }

void setReceiveBuffer(SocketHandle s, int bytes) { setOption(s, SOL_SOCKET, SO_RCVBUF, bytes); }

void shutdownSend(SocketHandle s) { ::shutdown(raw(s), native::kShutdownSend); }

bool setNonBlocking(SocketHandle s) { return native::setNonBlocking(raw(s)); }

void setKeepAlive(SocketHandle s, uint32_t idleMs, uint32_t intervalMs) {
    native::setKeepAlive(raw(s), idleMs, intervalMs);
}

bool listen(SocketHandle s, int backlog) { return ::listen(raw(s), backlog) == 0; }

// On a non-blocking listener kNoSocket also covers an empty queue; lastError() tells that from a
// real failure. The peer address is written only on success.
SocketHandle accept(SocketHandle s, uint32_t* peerAddress) {
    sockaddr_in sa{};
    native::Length len = sizeof sa;
    const native::Socket c = ::accept(raw(s), asAddress(&sa), &len);
    if (c == native::kInvalidSocket) return kNoSocket;
    if (peerAddress) *peerAddress = ntohl(sa.sin_addr.s_addr);
    return static_cast<SocketHandle>(c);
}

bool connect(SocketHandle s, uint32_t address, uint16_t port) {
    const sockaddr_in sa = ipv4(address, port);
    return ::connect(raw(s), asAddress(&sa), sizeof sa) == 0;
}

// Starts the connect without blocking, waits for it to end, then asks the socket how it ended. No
// outcome closes the socket, so the caller still owns it, even after a time-out with the attempt
// under way.
Connect connectWithTimeout(SocketHandle s, uint32_t address, uint16_t port, int timeoutMs) {
    if (!setNonBlocking(s)) return Connect::Error;
    const sockaddr_in sa = ipv4(address, port);
    if (::connect(raw(s), asAddress(&sa), sizeof sa) == 0) return Connect::Connected;
    const int started = native::lastError();
    if (started == native::kRefused) return Connect::Refused;
    if (started != native::kConnectPending) return Connect::Error;
    // A positive result says only that the attempt is over: a refused connect wakes the wait as
    // well. SO_ERROR below separates success (0) from failure.
    const int r = native::waitConnected(raw(s), waitTime(timeoutMs));
    if (r < 0) return Connect::Error;
    if (r == 0) return Connect::TimedOut;
    int error = 0;
    native::Length len = sizeof error;
    if (::getsockopt(raw(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) return Connect::Error;
    if (error == 0) return Connect::Connected;
    // The getsockopt call succeeded, so the connect's error is only in the local variable, and
    // reading SO_ERROR has cleared it on the socket.
    native::setLastError(error);  // the reason, for lastError()
    if (error == native::kRefused) return Connect::Refused;
    // The system can give up on the handshake before timeoutMs has passed; that is reported as the
    // same TimedOut.
    return error == native::kTimedOut ? Connect::TimedOut : Connect::Error;
}

bool resolveIpv4(const char* host, uint32_t& address) {
    if (!ensureWinsock()) return false;
    in_addr parsed{};
    // A dotted address is settled here, without a name lookup that could block.
    if (::inet_pton(AF_INET, host, &parsed) == 1) {
        address = ntohl(parsed.s_addr);
        return true;
    }
    addrinfo hints{};
    // Restricting the family to IPv4 is what makes the cast to sockaddr_in below valid. The socket
    // type only stops the same address being listed once per type; the result serves TCP as well.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    // The first address found is used, and it is copied out before the list that holds it is
    // freed.
    address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return true;
}

Wait waitReadable(SocketHandle s, int waitMs) {
    bool ready = false;
    return waitOutcome(native::waitReadable(&s, &ready, 1, waitTime(waitMs)));
}

// The registration may own an epoll descriptor. Copying a WaitSet is deleted, so no two sets close
// the same one.
WaitSet::~WaitSet() { native::releaseRegistration(registered_); }

// Refills the ready flags that readable() reads, so the indexes from add() have meaning only after
// a wait and until clear().
Wait WaitSet::wait(int waitMs) {
    return waitOutcome(native::waitRegistered(handles_, ready_, count_, waitTime(waitMs), registered_,
                                              closes.load(std::memory_order_relaxed)));
}

namespace {

// Shared by both datagram receives. With MSG_TRUNC the result is the datagram's full size: 1500
// bytes arriving for a 1200-byte buffer give 1500, which exceeds cap and becomes -1, with the
// sender outputs left untouched.
int receiveFrom(SocketHandle s, uint8_t* buf, size_t cap, int flags, uint32_t* fromAddress, uint16_t* fromPort) {
    sockaddr_in sa{};
    native::Length len = sizeof sa;
    const auto n = ::recvfrom(raw(s), reinterpret_cast<char*>(buf), static_cast<native::IoSize>(cap),
                              flags | native::kDatagramReceiveFlags, asAddress(&sa), &len);
    if (n < 0) return native::isWouldBlock(native::lastError()) ? kWouldBlock : -1;
    // Larger than the buffer: lost, whether the system said so or only gave its size.
    if (static_cast<size_t>(n) > cap) return -1;
    if (fromAddress) *fromAddress = ntohl(sa.sin_addr.s_addr);
    if (fromPort) *fromPort = ntohs(sa.sin_port);
    return static_cast<int>(n);
}

}  // namespace

int receiveDatagram(SocketHandle s, uint8_t* buf, size_t cap, uint32_t* fromAddress, uint16_t* fromPort) {
    const int n = receiveFrom(s, buf, cap, 0, fromAddress, fromPort);
    // Folds kWouldBlock (-2) into -1, since this call promises a single failure value. An empty
    // datagram is valid and still returns 0.
    return n < 0 ? -1 : n;
}

int receiveDatagramNow(SocketHandle s, uint8_t* buf, size_t cap, uint32_t* fromAddress, uint16_t* fromPort) {
    return receiveFrom(s, buf, cap, native::kDontWait, fromAddress, fromPort);
}

int sendDatagram(SocketHandle s, const uint8_t* data, size_t size, uint32_t address, uint16_t port) {
    const sockaddr_in sa = ipv4(address, port);
    const auto n = ::sendto(raw(s), reinterpret_cast<const char*>(data), static_cast<native::IoSize>(size), 0,
                            asAddress(&sa), sizeof sa);
    return n < 0 ? -1 : static_cast<int>(n);
}

// cap must be above 0: a zero-length read also returns 0, which callers take for a closed peer.
int receive(SocketHandle s, uint8_t* buf, size_t cap) {
    const auto n = ::recv(raw(s), reinterpret_cast<char*>(buf), static_cast<native::IoSize>(cap), 0);
    if (n >= 0) return static_cast<int>(n);
    return native::isWouldBlock(native::lastError()) ? kWouldBlock : -1;
}

// The stream may accept fewer bytes than size, so the caller has to continue from the returned
// count. A full send buffer on a non-blocking socket also gives -1, and lastError() tells it
// apart.
int send(SocketHandle s, const void* data, size_t size) {
    const auto n = ::send(raw(s), static_cast<const char*>(data), static_cast<native::IoSize>(size),
                          native::kStreamSendFlags);
    return n < 0 ? -1 : static_cast<int>(n);
}

int lastError() { return native::lastError(); }

std::string errorText(int code) { return native::errorText(code); }

bool isAddressInUse(int code) { return native::isAddressInUse(code); }

}  // namespace sock
