#include "support/fake_control_server.h"

#include <chrono>

namespace {

struct Client {
    SocketHandle s = kNoSocket;
    std::string rx;
};

bool contains(const std::string& s, const char* t) { return s.find(t) != std::string::npos; }

}  // namespace

FakeControlServer::FakeControlServer(std::string pin, Behaviour behaviour)
    : pin_(std::move(pin)), behaviour_(behaviour) {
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
    if (thread_.joinable()) thread_.join();
    sock::close(listen_);
}

std::vector<std::string> FakeControlServer::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool FakeControlServer::waitForLine(const std::string& text, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        for (const auto& l : lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool FakeControlServer::pinMatches(const std::string& line, const std::string& pin) {
    if (pin.empty() || !contains(line, "\"t\":\"hello\"")) return false;
    size_t at = line.find("\"pin\":");
    if (at == std::string::npos) return false;
    at += 6;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size() || line[at] != '"') return false;
    ++at;
    const size_t end = line.find('"', at);
    return end != std::string::npos && line.compare(at, end - at, pin) == 0 && end - at == pin.size();
}

void FakeControlServer::run() {
    std::vector<Client> clients;
    while (!stop_) {
        (void)sock::waitReadable(listen_, 5);
        for (SocketHandle c = sock::accept(listen_, nullptr); c != kNoSocket; c = sock::accept(listen_, nullptr)) {
            if (behaviour_ == Behaviour::HangUp) {
                sock::close(c);
                continue;
            }
            (void)sock::setNonBlocking(c);
            clients.push_back({c, {}});
        }
        if (dropRequested_.exchange(false)) {
            for (auto& c : clients) sock::close(c.s);
        }
        for (auto& c : clients) {
            uint8_t buf[1024];
            int n = 0;
            while (c.s != kNoSocket && (n = sock::receive(c.s, buf, sizeof buf)) > 0) {
                c.rx.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
                size_t nl = 0;
                while (c.s != kNoSocket && (nl = c.rx.find('\n')) != std::string::npos) {
                    std::string line = c.rx.substr(0, nl);
                    c.rx.erase(0, nl + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (line.empty()) continue;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        lines_.push_back(line);
                    }
                    if (behaviour_ == Behaviour::Silent) continue;
                    if (contains(line, "\"t\":\"ping\"")) {
                        const std::string echo = line + "\n";
                        (void)sock::send(c.s, echo.data(), echo.size());
                    } else if (contains(line, "\"t\":\"hello\"")) {
                        if (pin_.empty() || pinMatches(line, pin_)) {
                            const std::string ok = "{\"t\":\"hello_ok\"}\n";
                            (void)sock::send(c.s, ok.data(), ok.size());
                        } else {
                            const std::string err = "{\"t\":\"hello_err\"}\n";
                            (void)sock::send(c.s, err.data(), err.size());
                            sock::close(c.s);
                        }
                    }
                }
            }
            if (c.s != kNoSocket && n != sock::kWouldBlock) sock::close(c.s);
        }
        std::erase_if(clients, [](const Client& c) { return c.s == kNoSocket; });
    }
    for (auto& c : clients) sock::close(c.s);
}
