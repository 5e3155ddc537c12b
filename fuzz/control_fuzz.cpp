// Control connections are outside input. Arbitrary byte streams, cut at arbitrary
// points, go through the real ControlServer over loopback from up to three
// clients at once (with a PIN set, so pairing, the rationing and the deadlines
// run too), and the pure line decision is fed the same bytes directly. Checked:
// no crash or leak; the server never holds more than its clients; every line it
// hands out is a whole line without its ending, within the buffer limit; every
// reply a client reads is an echoed ping or a hello answer; the pure decision
// never forwards an unpaired client's line; all clients are gone in the end.
//
// Input: byte 0 picks the number of clients; then records of
//   [client (low 2 bits) | hold (bit 7)] [length] [bytes...]
// where hold lets the server poll between the pieces of a line.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/control_server.h"
#include "net/socket_ops.h"

namespace {

constexpr const char* kPin = "2468";

ControlServer& server() {
    static ControlServer* s = [] {
        auto* created = new ControlServer;
        ControlServer::Limits limits;
        limits.helloDeadline = std::chrono::milliseconds(50);
        limits.closeLinger = std::chrono::milliseconds(50);
        limits.pinChecks = {4, std::chrono::milliseconds(1)};
        created->setLimits(limits);
        created->setPin(kPin);
        if (!created->start(0)) std::abort();
        return created;
    }();
    return *s;
}

void checkLine(const std::string& line) {
    if (line.empty() || line.size() > ControlServer::kMaxBufferedBytes) std::abort();
    if (line.find('\n') != std::string::npos) std::abort();
}

void pollOnce() {
    ControlServer& s = server();
    if (const auto line = s.poll()) checkLine(*line);
    if (s.clientCount() < 0 || s.clientCount() > ControlServer::kMaxClients) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    ControlServer& s = server();
    const int clients = 1 + data[0] % 3;
    std::vector<SocketHandle> c(static_cast<size_t>(clients), kNoSocket);
    for (SocketHandle& h : c) {
        // The server closes first after a refusal, so its side keeps each closed
        // connection in TIME_WAIT for a minute; hundreds a second from one source
        // address would use up the ephemeral ports. Rotating through 127.0.0.2-254
        // widens the space, and a connect that still fails is retried: only a server
        // that stays unreachable is a fault.
        static uint32_t nextSource = 0;
        for (int attempt = 0; h == kNoSocket; ++attempt) {
            h = sock::openTcp();
            const uint32_t from = 0x7F000002 + (nextSource++ % 253);
            if (sock::bind(h, from, 0) && sock::connect(h, sock::kLoopback, s.port())) break;
            sock::close(h);
            if (attempt == 50 || s.port() == 0) std::abort();
            pollOnce();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!sock::setNonBlocking(h)) std::abort();
    }
    std::string fed;
    for (size_t at = 1; at + 2 <= size;) {
        const uint8_t head = data[at];
        const size_t len = data[at + 1];
        at += 2;
        const size_t n = len < size - at ? len : size - at;
        SocketHandle h = c[static_cast<size_t>(head & 3) % c.size()];
        (void)sock::send(h, data + at, n);
        fed.append(reinterpret_cast<const char*>(data + at), n);
        at += n;
        if (head & 0x80) pollOnce();
    }
    for (int i = 0; i < 5; ++i) pollOnce();
    // Whatever came back is replies of the protocol: echoed pings and hello answers.
    for (SocketHandle h : c) {
        std::string got;
        uint8_t buf[4096];
        for (int n; (n = sock::receive(h, buf, sizeof buf)) > 0;) got.append(reinterpret_cast<char*>(buf), n);
        std::string_view rest(got);
        for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
            const std::string_view line = rest.substr(0, nl);
            const bool echo = line.find("\"t\":\"ping\"") != std::string_view::npos;
            const bool hello = line.rfind("{\"t\":\"hello_", 0) == 0;
            if (!echo && !hello) std::abort();
        }
    }
    for (SocketHandle& h : c) sock::closeWithReset(h);
    // The pure decision on the same bytes, cut at every newline.
    std::string_view rest(fed);
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
        const std::string_view line = rest.substr(0, nl);
        for (bool auth : {false, true}) {
            const ControlServer::LineAction a = ControlServer::handleLine(line, kPin, auth, false);
            if (a.kind == ControlServer::LineAction::Forward && !auth) std::abort();  // an unpaired line forwarded
            if (a.kind == ControlServer::LineAction::Echo && a.reply != std::string(line) + "\n") std::abort();
        }
        (void)ControlServer::checkPin(line, kPin);
    }
    // Leave no client behind for the next input.
    for (int i = 0; i < 200 && s.clientCount() > 0; ++i) {
        pollOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (s.clientCount() != 0) std::abort();
    return 0;
}
