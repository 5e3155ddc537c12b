#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/hello_limiter.h"
#include "net/line_rate_limit.h"
#include "net/socket_ops.h"

// The engine's TCP control side: up to kMaxClients non-blocking connections cut
// into newline-terminated lines. Pings and hellos (with optional PIN pairing) are
// answered here; every other line from an entitled client waits in a small queue
// for the engine. Only the main thread calls in, once per pass; nothing blocks.
//
// The clients are outside input, so every pass has a budget: a few connections
// accepted, a few KiB read per client, PIN checks rationed for the whole server,
// replies a client does not read bounded. A connection that does not pair in
// time is closed, and strangers give way to a new connection when the slots are
// full, so that no mix of clients can stall the engine or lock the sender out.
class ControlServer {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kMaxClients = 8;
    static constexpr int kListenBacklog = 4;
    static constexpr size_t kReceiveChunk = 1024;
    static constexpr size_t kMaxBufferedBytes = 65536;
    static constexpr int kQueueSlots = 64;  // one slot stays free: at most 63 lines wait
    static constexpr uint32_t kKeepAliveIdleMs = 15000;
    static constexpr uint32_t kKeepAliveIntervalMs = 1000;

    static constexpr std::string_view kHelloOk = "{\"t\":\"hello_ok\"}\n";
    static constexpr std::string_view kHelloErr = "{\"t\":\"hello_err\"}\n";
    // A refusal that is no verdict on the PIN: the checks were rationed and this
    // hello's turn did not come in time. It starts as every refusal does, so
    // older clients still read it as one.
    static constexpr std::string_view kHelloBusy = "{\"t\":\"hello_err\",\"reason\":\"busy\"}\n";

    struct Limits {
        size_t readBudget = 4096;  // bytes read per client per pass
        int acceptsPerPass = 4;
        // With a PIN: time from accept to a completed hello.
        Clock::duration helloDeadline = std::chrono::seconds(10);
        // After a refusal: how long the connection may take to read it and hang up.
        Clock::duration closeLinger = std::chrono::seconds(2);
        // Replies waiting for a client that does not read them.
        size_t maxPendingOutput = 65536;
        HelloLimiter::Rate pinChecks{};
    };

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
    // Called before start(); the defaults are the engine's.
    void setLimits(const Limits& limits);
    // Receives the server's own console lines (refused hellos, guessing), each a
    // whole "[engine] WARN: ...\n" line, already rate-limited.
    void setWarningSink(std::function<void(const std::string&)> sink) { warn_ = std::move(sink); }
    // Listens on 0.0.0.0:port (0 picks a free port). False when already listening
    // or on any failure, which leaves no listening socket.
    [[nodiscard]] bool start(uint16_t port);
    // Adds the listener and the clients it would read to a wait, and afterwards
    // takes what that wait found, so that the next poll only calls accept or recv
    // where something is pending. Without a wait, poll tries every socket.
    void watch(sock::WaitSet& set);
    void noteReadiness(const sock::WaitSet& set);
    // Accepts waiting connections, reads every client within its budget and
    // answers its pings and hellos, then hands out at most one queued line.
    [[nodiscard]] std::optional<std::string> poll() { return poll(Clock::now()); }
    // The same on the caller's clock, read once for the whole pass.
    [[nodiscard]] std::optional<std::string> poll(Clock::time_point now);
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
    // No connection, no line waiting to be taken and no summary line due: until the
    // listener becomes readable, poll() would do nothing.
    bool idle() const { return clientCount_ == 0 && head_ == tail_ && refusedLines_.quiet(); }
    // Closes every client (slots 0 to 7 in order), then the listener. Safe twice.
    void stop();

    // True when the line is a hello whose "pin" string equals pin byte for byte;
    // always false with an empty pin. The comparison takes the same time for every
    // PIN of the candidate's length, so timing reveals nothing about the PIN.
    [[nodiscard]] static bool checkPin(std::string_view line, std::string_view pin);
    // The protocol decision for one line from a client that is `authenticated`
    // (its state before the line); throttled refuses a hello as busy, unchecked.
    [[nodiscard]] static LineAction handleLine(std::string_view line, std::string_view pin, bool authenticated,
                                               bool throttled);

private:
    enum class SlotState { Free, Open, Closing };

    struct ClientSlot {
        SocketHandle socket = kNoSocket;
        SlotState state = SlotState::Free;
        uint32_t peerAddress = 0;
        std::string rxBuffer;
        std::string txBuffer;  // replies the socket has not taken yet
        bool authenticated = false;
        bool helloPending = false;  // a hello waits for its PIN check; input behind it waits too
        bool rescan = false;        // rxBuffer may hold complete lines not handled yet
        bool sendShut = false;
        std::string pendingHello;
        Clock::time_point since{};    // accepted
        Clock::time_point closeBy{};  // Closing: hang up by then at the latest
        int waitIndex = -1;
        bool ready = false;
    };
    enum class Cut { Continue, Closed, Paused };

    void acceptWaiting(Clock::time_point now);
    ClientSlot* slotForNewConnection();
    void expireDeadlines(Clock::time_point now);
    void checkPendingHellos(Clock::time_point now);
    void serviceClients(Clock::time_point now);
    void serviceOpen(ClientSlot& slot, Clock::time_point now);
    void serviceClosing(ClientSlot& slot);
    // Receives from the slot's client until it would block, fails or closes, or the
    // pass's read budget is spent, handing each chunk to take(chunk, size), which
    // returns false to stop. The last receive's result (bytes, 0 when the peer
    // closed, kWouldBlock, -1), or kStopped when take stopped the reading.
    template <typename Take>
    int readWithinBudget(ClientSlot& slot, Take&& take);
    static constexpr int kStopped = -3;
    Cut cutLines(ClientSlot& slot, size_t scanFrom, Clock::time_point now);
    Cut runLine(ClientSlot& slot, std::string_view line, Clock::time_point now);
    // Runs a hello's verdict: pairs the slot, or refuses it and closes gracefully.
    Cut settleHello(ClientSlot& slot, const LineAction& action, bool throttled, Clock::time_point now);
    // Queues a reply and sends what the socket takes; false when the client was
    // dropped for leaving too much unread.
    bool reply(ClientSlot& slot, std::string_view text);
    void flush(ClientSlot& slot);
    void beginClose(ClientSlot& slot, Clock::time_point now);
    void enqueue(std::string_view line);
    void drop(ClientSlot& slot);
    void warn(const std::string& line, Clock::time_point now);
    void warnLeftOut(Clock::time_point now);

    SocketHandle listenSocket_ = kNoSocket;
    uint16_t port_ = 0;
    std::string statusText_;
    std::function<std::string()> statsProvider_;
    std::string pin_;
    Limits limits_{};
    std::array<ClientSlot, kMaxClients> slots_{};
    int clientCount_ = 0;
    std::array<std::string, kQueueSlots> queue_{};
    int head_ = 0;
    int tail_ = 0;
    HelloLimiter limiter_{};
    int helloTurn_ = 0;  // the slot whose pending hello is checked first
    int listenerIndex_ = -1;
    bool listenerReady_ = false;
    bool readinessKnown_ = false;
    std::function<void(const std::string&)> warn_;
    LineRateLimit refusedLines_{3, std::chrono::seconds(1)};
    LineRateLimit guessingLines_{1, std::chrono::seconds(30)};
};
