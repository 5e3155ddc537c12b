#include "engine/startup_reasons.h"

#include "net/socket_ops.h"
#include "output/ring_problem.h"

namespace {

std::string line(const std::string& text) { return text.empty() ? "" : "[engine] ERROR: " + text + "\n"; }

// The failed socket is gone by the time its error line is printed, so the reason
// comes from a fresh socket that tries the same again.
std::string portReason(bool tcp, uint16_t port) {
    if (!ensureWinsock()) return "the socket library did not start";
    SocketHandle s = tcp ? sock::openTcp() : sock::openUdp();
    if (s == kNoSocket) return "no socket can be opened: " + sock::errorText(sock::lastError());
    if (tcp) sock::setReuseAddress(s);
    bool ok = sock::bind(s, sock::kAnyAddress, port);
    if (ok && tcp) ok = sock::listen(s, 4);
    const int code = sock::lastError();
    sock::close(s);
    if (ok) return "";
    const std::string what = std::string(tcp ? "TCP" : "UDP") + " port " + std::to_string(port);
    if (sock::isAddressInUse(code)) {
        return what + " is already in use (" + sock::errorText(code) +
               "): another wrenvox-engine may be running; stop it, or end the program that holds the port";
    }
    return what + " cannot be bound: " + sock::errorText(code);
}

}  // namespace

std::string ringOpenReason() { return line(describeRingProblem(RingUse::Write)); }

std::string udpBindReason(uint16_t port) { return line(portReason(false, port)); }

std::string controlStartReason(uint16_t port) { return line(portReason(true, port)); }
