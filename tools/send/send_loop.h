#pragma once

// The running sender: reads the source on the packet clock, encodes, and hands
// each packet to the streamer, while between packets it keeps the held copies,
// the session with the engine and the status line going.

#include <cstdint>

#include "tools/send/audio_source.h"
#include "tools/send/engine_session.h"
#include "tools/send/opus_enc.h"
#include "tools/send/paced_streamer.h"
#include "tools/send/send_options.h"
#include "tools/send/send_status.h"

class SendLoop {
public:
    SendLoop(const SendOptions& options, PacedStreamer& streamer, EngineSession& session, SendStatus& status)
        : o_(options), streamer_(streamer), session_(session), status_(status) {}

    // Sends packets until the source ends, `limit` packets (0: no limit) went out
    // or Ctrl+C; kSendOk or the exit code of what stopped it.
    [[nodiscard]] int stream(AudioSource& source, OpusEnc& encoder, uint64_t limit);
    // Sends the copies still held back, at their time, then keeps the connection a
    // moment for the datagrams in flight; the exit code after that.
    [[nodiscard]] int finish(int exitCode);
    // Shows the status line at `now` if its period has passed, or at once with `force`.
    void showStatus(int64_t now, bool force = false);

private:
    // Everything that must happen while waiting for `until`. False when the
    // control connection ended.
    bool serviceUntil(int64_t until);

    const SendOptions& o_;
    PacedStreamer& streamer_;
    EngineSession& session_;
    SendStatus& status_;
};
