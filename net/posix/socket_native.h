#pragma once

// What sockets do differently on POSIX; the logic they share is socket_ops.cpp,
// the only file that includes this one (CMake puts this folder on its path).
//
//   startup         none
//   handle          int, -1 for none, closed by close()
//   lengths         socklen_t for addresses and options, size_t for buffers
//   errors          errno; "would block" is EAGAIN or EWOULDBLOCK; a connect under
//                   way is EINPROGRESS; another holder of the port is EADDRINUSE
//   non-blocking    fcntl(O_NONBLOCK)
//   restarting      SO_REUSEADDR; a port is exclusive unless it is asked for
//   keep-alive      setsockopt, in whole seconds
//   waiting         poll() for one socket and for a connect; epoll for a WaitSet,
//                   its registration kept while the set stays the same (Linux)
//   stream send     MSG_NOSIGNAL: a vanished peer gives an error, not SIGPIPE
//   datagrams       MSG_TRUNC to see an oversized one; MSG_DONTWAIT for a read now

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/socket_ops.h"

namespace sock::native {

inline bool startup() { return true; }

using Socket = int;
constexpr Socket kInvalidSocket = -1;
inline void closeSocket(Socket s) { ::close(s); }

using Length = socklen_t;
using IoSize = size_t;

inline std::string errorText(int code) { return std::strerror(code); }
inline int lastError() { return errno; }
inline void setLastError(int code) { errno = code; }
inline bool isWouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
constexpr int kConnectPending = EINPROGRESS;
constexpr int kRefused = ECONNREFUSED;
constexpr int kTimedOut = ETIMEDOUT;
inline bool isAddressInUse(int code) { return code == EADDRINUSE; }

inline bool setNonBlocking(Socket s) {
    const int flags = ::fcntl(s, F_GETFL, 0);
    return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

inline void setReuseAddress(Socket s) {
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// A socket that did not ask for SO_REUSEADDR already has its port to itself.
inline void setExclusiveAddress(Socket) {}

inline void setKeepAlive(Socket s, uint32_t idleMs, uint32_t intervalMs) {
    const int on = 1;
    // Linux counts the keep-alive times in whole seconds.
    const int idle = static_cast<int>((idleMs + 999) / 1000);
    const int interval = static_cast<int>((intervalMs + 999) / 1000);
    ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// poll rather than select: select is undefined for descriptors at or above
// FD_SETSIZE, which a process with many files open reaches. A signal that cuts
// the wait short gives an error; the callers loop and test their own flags.
// An empty set just sleeps. Returns what poll returns.
inline int waitReadable(const SocketHandle* sockets, bool* ready, int count, int ms) {
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    pollfd fds[WaitSet::kCapacity];
    for (int i = 0; i < count; ++i) fds[i] = pollfd{static_cast<Socket>(sockets[i]), POLLIN, 0};
    const int r = ::poll(fds, static_cast<nfds_t>(count), ms);
    for (int i = 0; i < count; ++i) ready[i] = r > 0 && (fds[i].revents & kReadable) != 0;
    return r;
}

inline void releaseRegistration(WaitSet::Registration& reg) {
    if (reg.handle >= 0) ::close(static_cast<int>(reg.handle));
    reg.handle = -1;
    reg.count = 0;
}

inline bool registrationHolds(const WaitSet::Registration& reg, const SocketHandle* sockets, int count,
                              unsigned closes) {
    if (reg.handle < 0 || reg.count != count || reg.closes != closes) return false;
    for (int i = 0; i < count; ++i) {
        if (reg.sockets[i] != sockets[i]) return false;
    }
    return true;
}

// A fresh epoll list for the set; false (and no list) when the system refuses.
inline bool registerSet(WaitSet::Registration& reg, const SocketHandle* sockets, int count, unsigned closes) {
    releaseRegistration(reg);
    const int list = ::epoll_create1(EPOLL_CLOEXEC);
    if (list < 0) return false;
    for (int i = 0; i < count; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        // A socket in the set twice is watched once; readiness goes to every copy.
        if (::epoll_ctl(list, EPOLL_CTL_ADD, static_cast<Socket>(sockets[i]), &ev) != 0 && errno != EEXIST) {
            ::close(list);
            return false;
        }
        reg.sockets[i] = sockets[i];
    }
    reg.handle = list;
    reg.count = count;
    reg.closes = closes;
    return true;
}

// As waitReadable, through an epoll list kept in `reg` from one wait to the next:
// epoll_wait looks at no socket that has nothing for it, where poll sets up and
// takes down a watch on each of them in every call. The list is made again when
// the set changed or a socket was closed since (`closes`, the process's count),
// and poll does the wait when the system will not give one.
inline int waitRegistered(const SocketHandle* sockets, bool* ready, int count, int ms, WaitSet::Registration& reg,
                          unsigned closes) {
    if (count <= 0) return ::poll(nullptr, 0, ms);
    if (!registrationHolds(reg, sockets, count, closes) && !registerSet(reg, sockets, count, closes)) {
        return waitReadable(sockets, ready, count, ms);
    }
    epoll_event events[WaitSet::kCapacity];
    const int r = ::epoll_wait(static_cast<int>(reg.handle), events, WaitSet::kCapacity, ms);
    // Each flag is written once, from the events: clearing the flags first would be
    // a call into the C library's memset, whose page is cold after every wait.
    for (int i = 0; i < count; ++i) {
        bool readable = false;
        for (int e = 0; e < r; ++e) {
            readable = readable || ((events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 &&
                                    sockets[events[e].data.u32] == sockets[i]);
        }
        ready[i] = readable;
    }
    return r;
}

// >0 when the connect under way has ended, either way; 0 on the time-out; <0 on error.
inline int waitConnected(Socket s, int ms) {
    pollfd p{s, POLLOUT, 0};
    return ::poll(&p, 1, ms);
}

constexpr int kShutdownSend = SHUT_WR;
constexpr int kStreamSendFlags = MSG_NOSIGNAL;
// Linux cuts an oversized datagram to fit without an error; MSG_TRUNC makes it
// report the full size instead, so the datagram is lost as it is on Windows.
constexpr int kDatagramReceiveFlags = MSG_TRUNC;
constexpr int kDontWait = MSG_DONTWAIT;

}  // namespace sock::native
