/*
 * Accepts loopback connections on a thread and either closes them at once or drains them without a
 * reply. The constructor prepares the listener before starting run(), which owns the accepted
 * sockets and closes those left when stop_ ends its loop.
 */
#include "support/fake_control_server.h"

#include <vector>

FakeControlServer::FakeControlServer(Behaviour behaviour) : behaviour_(behaviour) {
    if (!ensureWinsock()) return;
    listen_ = sock::openTcp();
    if (listen_ == kNoSocket) return;
    if (!sock::setNonBlocking(listen_) || !sock::bind(listen_, sock::kLoopback, 0) || !sock::listen(listen_, 4)) {
        sock::close(listen_);
        return;
    }
    port_ = sock::localPort(listen_);
    thread_ = std::thread([this] { run(); });
}

FakeControlServer::~FakeControlServer() {
    stop_ = true;
    // run() still uses listen_, so the thread must end before the listener is closed.
    if (thread_.joinable()) thread_.join();
    sock::close(listen_);
}

void FakeControlServer::run() {
    std::vector<SocketHandle> clients;
    while (!stop_) {
        (void)sock::waitReadable(listen_, 5);
        // Takes all waiting connections in one pass; the listener must be non-blocking, or the
        // accept after the last one would hang the loop and stop_ would go unseen.
        for (SocketHandle c = sock::accept(listen_, nullptr); c != kNoSocket; c = sock::accept(listen_, nullptr)) {
            if (behaviour_ == Behaviour::HangUp) {
                sock::close(c);
                continue;
            }
            (void)sock::setNonBlocking(c);
            clients.push_back(c);
        }
        // Silent: whatever arrives is read and dropped; a client that leaves is closed.
        for (SocketHandle& c : clients) {
            uint8_t buf[1024];
            int n = 0;
            while ((n = sock::receive(c, buf, sizeof buf)) > 0) {}
            // kWouldBlock means the client is still there with nothing more to read; 0 or another
            // error ends it, and the closed handle, now kNoSocket, is erased below.
            if (n != sock::kWouldBlock) sock::close(c);
        }
        std::erase_if(clients, [](SocketHandle c) { return c == kNoSocket; });
    }
    for (SocketHandle& c : clients) sock::close(c);
}
