#pragma once

// The sender's side of the engine's control connection (TCP, newline-terminated
// JSON-shaped lines): hello with the pairing PIN, mode lines, and pings whose
// echo gives the round-trip time. The socket is non-blocking after connect();
// hello() waits for its answer, everything else returns at once.

#include <cstdint>
#include <string>

#include "net/socket_ops.h"

class ControlClient {
public:
    // Busy: refused without a verdict on the PIN, because the engine is rationing
    // PIN checks (someone is guessing); trying again after a few seconds may pair.
    enum class Hello { Ok, Rejected, Busy, Closed, NoAnswer, Error };

    ControlClient() = default;
    ~ControlClient() { close(); }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Connects within timeoutMs. Anything but Connected leaves the client closed.
    [[nodiscard]] sock::Connect connect(uint32_t address, uint16_t port, int timeoutMs);
    // The system's error code of the last connect that failed (for sock::errorText).
    int connectError() const { return connectError_; }
    // Sends the hello (with `pin` unless it is empty) and waits up to timeoutMs for
    // hello_ok (Ok) or hello_err (Rejected). Closed: the engine hung up without an
    // answer. Anything but Ok leaves the client closed.
    [[nodiscard]] Hello hello(const std::string& pin, int timeoutMs);
    // Sends a mode line for mode 0, 1 or 2. False when the send failed.
    [[nodiscard]] bool sendMode(int mode);
    // Sends ping number `id`, remembering when (monoNow() nanoseconds).
    [[nodiscard]] bool sendPing(uint32_t id, int64_t now);
    // The pending ping's echo will count as an answer but not be timed: called when
    // the sender was blocked (on its source) since the ping left, since the echo may
    // then have waited unread and its time would say nothing about the network.
    void untimePendingPing() { pingTimed_ = false; }
    // Reads whatever has arrived and matches ping echoes. False when the engine has
    // closed the connection or it failed (the client is then closed).
    [[nodiscard]] bool poll(int64_t now);
    // Asks the engine for its stream statistics; the answer arrives through poll().
    [[nodiscard]] bool sendStatsRequest();
    // The engine's newest {"t":"stats",...} line, empty before any.
    const std::string& lastStats() const { return lastStats_; }
    // The number under "key" in a stats line; false when it has none.
    [[nodiscard]] static bool statsField(const std::string& stats, const std::string& key, double& out);
    // Round-trip time of the newest answered ping in nanoseconds, -1 before any.
    int64_t lastRtt() const { return lastRtt_; }
    // Pings sent since the last one that was answered.
    uint32_t unansweredPings() const { return unanswered_; }
    bool connected() const { return socket_ != kNoSocket; }
    // Blocks until the engine has sent something or waitMs passed (at once when closed).
    void waitReadable(int waitMs) const;
    // Closes the connection; safe twice.
    void close();

    // The protocol's lines, with their "\n".
    static std::string helloLine(const std::string& pin);
    static std::string modeLine(int mode);
    static std::string pingLine(uint32_t id);
    static std::string statsLine();
    // Whether `pin` can travel inside the hello line: not empty, no double quote
    // (it would end the value early) and no control character (a newline would
    // start a second line). `error` says why not.
    [[nodiscard]] static bool validPin(const std::string& pin, std::string& error);

private:
    // Reads into rx_ until it would block; false when the connection ended.
    bool receive();
    // Takes the next complete line out of rx_, without its line ending.
    bool nextLine(std::string& line);
    bool sendText(const std::string& text);
    void handleLine(const std::string& line, int64_t now);

    SocketHandle socket_ = kNoSocket;
    int connectError_ = 0;
    std::string rx_;
    uint32_t pingId_ = 0;
    int64_t pingSent_ = 0;
    bool pingPending_ = false;
    bool pingTimed_ = true;
    int64_t lastRtt_ = -1;
    uint32_t unanswered_ = 0;
    std::string lastStats_;
};
