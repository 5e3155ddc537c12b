#pragma once

// The sender's session with the engine over the control connection: pairing with
// its messages and exit codes, the optional mode line, and while streaming the
// pings and stats requests that feed the status line. Without --no-control it is
// inert: every call succeeds and the status says so.

#include <cstdint>
#include <string>

#include "tools/send/control_client.h"
#include "tools/send/send_options.h"

class EngineSession {
public:
    EngineSession(const SendOptions& options, uint32_t address);
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    // Connects, pairs and sends the mode line if one was asked for; reports any
    // failure itself. kSendOk or the exit code of the failure.
    [[nodiscard]] int open();
    // The first ping goes out at `start`, then one every two seconds.
    void begin(int64_t start) { nextPing_ = start; }
    // Takes what the engine sent and sends the ping when due. False when the
    // control connection ended.
    [[nodiscard]] bool service(int64_t now);
    // Waits on the control socket for up to `leftNs`, so that a ping's echo is
    // taken the moment it arrives; false (without waiting) when there is no
    // connection or too little time left to wait on it, the caller then sleeps.
    bool waitForReply(int64_t leftNs);
    // The sender was blocked on its source: the pending ping's echo is not timed.
    void sourceBlocked() { control_.untimePendingPing(); }
    // The session's part of the status line: round trip, pairing, the engine's stats.
    std::string statusText() const;
    void close() { control_.close(); }

private:
    int pair();
    std::string endpoint() const;

    const SendOptions& o_;
    uint32_t address_;
    ControlClient control_;
    uint32_t pingId_ = 0;
    int64_t nextPing_ = 0;
};
