#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/hello_limiter.h"
#include "net/socket_ops.h"

// The engine's TCP control side: up to kMaxClients non-blocking connections cut
// into newline-terminated lines. Pings and hellos (with optional PIN pairing) are
// answered here; every other line from an entitled client waits in a small queue
// for the engine. Only the main thread calls in, once per pass; nothing blocks.
class ControlServer {
public:
    static constexpr int kMaxClients = 8;
    static constexpr int kListenBacklog = 4;
    static constexpr size_t kReceiveChunk = 1024;
    static constexpr size_t kMaxBufferedBytes = 65536;
    static constexpr int kQueueSlots = 64;  // one slot stays free: at most 63 lines wait
    static constexpr uint32_t kKeepAliveIdleMs = 15000;
    static constexpr uint32_t kKeepAliveIntervalMs = 1000;

    static constexpr std::string_view kHelloOk = "{\"t\":\"hello_ok\"}\n";
    static constexpr std::string_view kHelloErr = "{\"t\":\"hello_err\"}\n";

    // What one line from a client does, decided without touching a socket.
    struct LineAction {
        enum Kind { Echo, HelloAccepted, HelloRefused, Forward, Discard } kind = Discard;
        // The bytes to send back: the line and "\n" for a ping, the hello reply, or empty.
        std::string reply;
    };

    ControlServer() = default;
    ~ControlServer() { stop(); }
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Replaces the pairing PIN; empty turns pairing off. Called before start().
    void setPin(std::string pin) { pin_ = std::move(pin); }
    // Listens on 0.0.0.0:port (0 picks a free port). False when already listening
    // or on any failure, which leaves no listening socket.
    [[nodiscard]] bool start(uint16_t port);
    // Accepts waiting connections, reads every client until it would block and
    // answers its pings and hellos, then hands out at most one queued line.
    [[nodiscard]] std::optional<std::string> poll();
    // True when pairing is off, or some connected client has completed a hello.
    [[nodiscard]] bool hasAuthenticatedClient() const;
    // Whether audio from this IPv4 source address is accepted: any sender when
    // pairing is off, otherwise only the address of an authenticated connection.
    [[nodiscard]] bool acceptsAudioFrom(uint32_t address) const;
    void setStatusText(std::string text) { statusText_ = std::move(text); }
    // Answers {"t":"stats"} from an entitled client (paired, or any while pairing is
    // off) with the provider's JSON object and "\n"; the line is not queued. Without
    // a provider such lines are dropped.
    void setStatsProvider(std::function<std::string()> provider) { statsProvider_ = std::move(provider); }
    const std::string& statusText() const { return statusText_; }
    // The listening port after a successful start, 0 otherwise.
    uint16_t port() const { return port_; }
    int clientCount() const { return clientCount_; }
    // Closes every client (slots 0 to 7 in order), then the listener. Safe twice.
    void stop();

    // True when the line is a hello whose "pin" string equals pin byte for byte;
    // always false with an empty pin. The comparison takes the same time for every
    // PIN of the candidate's length, so timing reveals nothing about the PIN.
    [[nodiscard]] static bool checkPin(std::string_view line, std::string_view pin);
    // The protocol decision for one line from a client that is `authenticated`
    // (its state before the line); lockedOut refuses every hello.
    [[nodiscard]] static LineAction handleLine(std::string_view line, std::string_view pin, bool authenticated,
                                               bool lockedOut);

private:
    struct ClientSlot {
        SocketHandle socket = kNoSocket;
        uint32_t peerAddress = 0;
        std::string rxBuffer;
        bool authenticated = false;
    };

    void acceptWaiting();
    void serviceClients();
    // Cuts and handles every complete line; false when the client was dropped.
    bool cutLines(ClientSlot& slot, size_t scanFrom);
    // Runs one line for a slot; false when the slot was closed.
    bool runLine(ClientSlot& slot, std::string_view line);
    void enqueue(std::string_view line);
    void drop(ClientSlot& slot);

    SocketHandle listenSocket_ = kNoSocket;
    uint16_t port_ = 0;
    std::string statusText_;
    std::function<std::string()> statsProvider_;
    std::string pin_;
    std::array<ClientSlot, kMaxClients> slots_{};
    int clientCount_ = 0;
    std::array<std::string, kQueueSlots> queue_{};
    int head_ = 0;
    int tail_ = 0;
    HelloLimiter limiter_;
};
