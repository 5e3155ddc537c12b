#include "tools/send/send_loop.h"

#include <algorithm>
#include <vector>

#include "engine/console_ctrl.h"
#include "tools/common/mono_clock.h"
#include "tools/send/send_log.h"

namespace {

// The engine takes datagrams only while this client is paired: the connection
// stays this long after the last one so that those in flight are not refused.
constexpr int64_t kLinger = 200 * kNanosPerMilli;
// A source read that takes longer than this blocked (a pipe waiting for its writer).
constexpr int64_t kBlockedRead = 5 * kNanosPerMilli;

}  // namespace

void SendLoop::showStatus(int64_t now, bool force) {
    status_.show(now, streamer_.packets(), session_.statusText(), force);
}

bool SendLoop::serviceUntil(int64_t until) {
    for (;;) {
        const int64_t now = monoNow();
        // Copies due after `until` wait for the packet due then, so that a late
        // wake-up cannot send a held-back copy before the packet it was held for.
        streamer_.sendDue(std::min(now, until), false);
        if (!session_.service(now)) return false;
        showStatus(now);
        if (now >= until || !running.load()) return true;
        const int64_t wake = streamer_.wakeFor(std::min(until, now + 50 * kNanosPerMilli));
        if (session_.waitForReply(wake - now)) continue;
        sleepUntil(wake);
    }
}

int SendLoop::stream(AudioSource& source, OpusEnc& encoder, uint64_t limit) {
    std::vector<float> pcm(size_t{OpusEnc::kFrames} * 2);
    std::vector<uint8_t> packet;
    while (running.load() && (limit == 0 || streamer_.packets() < limit)) {
        const int64_t due = streamer_.nextDue();
        if (!serviceUntil(due)) return kSendControlLost;
        if (!running.load()) break;
        const int64_t readStart = monoNow();
        const size_t got = source.read(pcm.data(), OpusEnc::kFrames);
        if (monoNow() - readStart > kBlockedRead) session_.sourceBlocked();
        // A short read is the source's last: its tail is padded with silence.
        const bool ended = got < static_cast<size_t>(OpusEnc::kFrames);
        if (ended && got == 0) break;
        if (ended) std::fill(pcm.begin() + static_cast<std::ptrdiff_t>(2 * got), pcm.end(), 0.0f);
        if (encoder.encode(pcm.data(), packet) < 0) {
            status_.finish();
            sendlog::fail("OpusEnc::encode failed");
            return kSendFailed;
        }
        streamer_.send(packet, due);
        if (ended) break;
    }
    return kSendOk;
}

int SendLoop::finish(int exitCode) {
    if (exitCode == kSendOk && running.load() && streamer_.holding()) {
        if (!serviceUntil(streamer_.lastHeldDue())) exitCode = kSendControlLost;
    }
    streamer_.sendDue(monoNow(), true);
    if (exitCode == kSendOk && o_.control && running.load()) (void)serviceUntil(monoNow() + kLinger);
    return exitCode;
}
