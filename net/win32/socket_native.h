#pragma once

// What sockets do differently on Windows; the logic they share is socket_ops.cpp,
// the only file that includes this one (CMake puts this folder on its path).
//
//   startup         WSAStartup 2.2, once per process
//   handle          SOCKET, INVALID_SOCKET for none, closed by closesocket()
//   lengths         int for addresses, options and buffers alike
//   errors          WSAGetLastError(); "would block" is WSAEWOULDBLOCK, and so is a
//                   connect under way; another holder of the port is WSAEADDRINUSE
//                   or WSAEACCES
//   non-blocking    ioctlsocket(FIONBIO)
//   restarting      SO_EXCLUSIVEADDRUSE: here SO_REUSEADDR would share the port
//   keep-alive      WSAIoctl(SIO_KEEPALIVE_VALS), in milliseconds
//   waiting         select(), whose sets hold handles rather than bits; for a
//                   connect, its exception set; an empty set sleeps
//   stream send     no flag: Windows raises no signal for a vanished peer
//   datagrams       an oversized one fails by itself (WSAEMSGSIZE); a read now
//                   needs a non-blocking socket, as there is no MSG_DONTWAIT

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "net/socket_ops.h"

namespace sock::native {

inline bool startup() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

using Socket = SOCKET;
constexpr Socket kInvalidSocket = INVALID_SOCKET;
inline void closeSocket(Socket s) { ::closesocket(s); }

using Length = int;
using IoSize = int;

inline std::string errorText(int code) {
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string s = n && text ? std::string(text, n) : "socket error " + std::to_string(code);
    if (text) ::LocalFree(text);
    // The system's messages end in a full stop and a line end.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s;
}
inline int lastError() { return ::WSAGetLastError(); }
inline void setLastError(int code) { ::WSASetLastError(code); }
inline bool isWouldBlock(int code) { return code == WSAEWOULDBLOCK; }
constexpr int kConnectPending = WSAEWOULDBLOCK;
constexpr int kRefused = WSAECONNREFUSED;
constexpr int kTimedOut = WSAETIMEDOUT;
// A port held with exclusive use (and, under Wine, one held by a host process)
// refuses a bind with "access denied" rather than "in use".
inline bool isAddressInUse(int code) { return code == WSAEADDRINUSE || code == WSAEACCES; }

inline bool setNonBlocking(Socket s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

inline void setExclusiveAddress(Socket s) {
    const BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

// Windows' SO_REUSEADDR would let any program bind this port beside the engine
// and take its connections; a listener rebinds over old connections without it.
// So the port is claimed exclusively instead.
inline void setReuseAddress(Socket s) { setExclusiveAddress(s); }

inline void setKeepAlive(Socket s, uint32_t idleMs, uint32_t intervalMs) {
    tcp_keepalive settings{};
    settings.onoff = 1;
    settings.keepalivetime = idleMs;
    settings.keepaliveinterval = intervalMs;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr, nullptr);
}

// select's time-out: whole seconds and the remaining microseconds.
inline timeval toTimeval(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Windows' fd_set is an array of handles with a count, so any handle value fits;
// select refuses an empty set, where poll() would sleep. Returns what select returns.
inline int waitReadable(const SocketHandle* sockets, bool* ready, int count, int ms) {
    if (count == 0) {
        ::Sleep(static_cast<DWORD>(ms));
        return 0;
    }
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < count; ++i) FD_SET(static_cast<Socket>(sockets[i]), &readable);
    timeval tv = toTimeval(ms);
    const int r = ::select(0, &readable, nullptr, nullptr, &tv);
    for (int i = 0; i < count; ++i) ready[i] = r > 0 && FD_ISSET(static_cast<Socket>(sockets[i]), &readable);
    return r;
}

// select keeps nothing between calls, so a set is handed over whole every time.
inline void releaseRegistration(WaitSet::Registration&) {}
inline int waitRegistered(const SocketHandle* sockets, bool* ready, int count, int ms, WaitSet::Registration&,
                          unsigned) {
    return waitReadable(sockets, ready, count, ms);
}

// >0 when the connect under way has ended, either way; 0 on the time-out; <0 on
// error. A failed non-blocking connect is reported in the exception set, not the
// write set.
inline int waitConnected(Socket s, int ms) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv = toTimeval(ms);
    return ::select(0, nullptr, &writable, &failed, &tv);
}

constexpr int kShutdownSend = SD_SEND;
constexpr int kStreamSendFlags = 0;
constexpr int kDatagramReceiveFlags = 0;
constexpr int kDontWait = 0;

}  // namespace sock::native
