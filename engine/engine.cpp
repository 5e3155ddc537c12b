#include "engine/engine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/jitter_buffer.h"
#include "audio/loss_deadline.h"
#include "audio/loss_recovery.h"
#include "audio/opus_dec.h"
#include "audio/pcm_block.h"
#include "engine/audio_intake.h"
#include "engine/command_line.h"
#include "engine/console_ctrl.h"
#include "engine/mode_command.h"
#include "engine/startup_reasons.h"
#include "engine/stream_stats.h"
#include "net/control_server.h"
#include "net/udp_receiver.h"
#include "output/playout.h"
#include "output/sink_backends.h"
#include "output/wv_ring.h"

// The platform's own, from the include path the build picks.
#include "loop_clock.h"

namespace {

constexpr uint16_t kUdpAudioPort = 47810;
constexpr uint16_t kControlPort = 47811;
constexpr size_t kDatagramBytes = 2048;
constexpr int kReceiveWaitMs = 20;
constexpr int32_t kInitialJitterTarget = 4;
// Blocks written per pass at most: a long gap is concealed over several passes,
// so that a ring reader polling at the loop's pace (the ring holds 50 blocks, one
// of them its margin) is never lapped. Above the datagrams taken per pass, so a
// steady stream is never held back by it.
constexpr int kMaxBlocksPerPass = 20;

// The components in start-up order. Members are destroyed in reverse order, but
// shutdown() releases them explicitly in the engine's own order first.
struct Pipeline {
    WVRingWriter ring;
    // The cable's backend, chosen at start-up: the null backend when there is no cable.
    std::unique_ptr<AudioSink> sink;
    // The cable's feed, steered to hold its latency; the ring gets the blocks as decoded.
    std::unique_ptr<Playout> playout;
    // The sink reaches a cable. Without one the playout is not fed at all: nothing
    // would play what it gathers, and copying each block for it is a measurable part
    // of a packet's cost beside the decode.
    bool cable = false;
    UdpReceiver udp;
    std::unique_ptr<ControlServer> control;
    std::unique_ptr<JitterBuffer> jitter;
    std::unique_ptr<OpusDec> decoder;
    LossDeadline loss;
    // When the playout last measured the cable's fill.
    int64_t fillMeasuredMs = 0;
    // The loop's last clock reading. Reading the clock is among the larger costs of
    // a pass (its pages are cold after a wait), so it is read when a wait ends,
    // before each further pop that may yield a block (a decode takes long enough to
    // matter to the loss deadline) and after a pass that measured the cable's fill;
    // the next pass's control work and its wait start from that reading. A reading
    // left a decode old is one after which nothing is buffered and no fill is
    // known, so no deadline hangs on it.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    StreamStats stats{std::chrono::steady_clock::now()};

    // Ring first, then the decoder, jitter buffer, control server, receiver and
    // the sink last; those not built yet are skipped.
    void shutdown() {
        WVRing_Close(ring);
        decoder.reset();
        jitter.reset();
        if (control) control->stop();
        control.reset();
        udp.close();
        if (sink) sink->close();
    }
};

// The pipeline's state for a stream that starts now: an empty jitter buffer, a
// decoder without the last stream's history (which would click), and a playout
// that learns the new clock pair afresh.
void startNewStream(Pipeline& p) {
    p.jitter->reset();
    p.stats.reset();
    p.loss.restart();
    (void)p.decoder->reset();
    p.playout->restart();
}

// After the error line of a failed start-up step: releases what was built.
int failStartup(Pipeline& p) {
    p.shutdown();
    return 1;
}

int64_t toMs(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Frames queued in the cable and not yet played, -1 when unknown: the playout's
// last measurement, less what has played since. Asking the sink once more would
// disturb the timing updates that the playout steers by.
int64_t sinkFill(const Pipeline& p) {
    const double ms = p.playout->fillMs();
    if (ms < 0) return -1;
    const double left = ms - static_cast<double>(toMs(p.now) - p.fillMeasuredMs);
    return left > 0 ? static_cast<int64_t>(left * PcmBlock::kSampleRate / 1000) : 0;
}

// True when the pass reached kMaxBlocksPerPass with more due.
bool drain(Pipeline& p, std::vector<uint8_t>& payload, PcmBlock& block) {
    // The cable's fill as the drain begins, plus what the drain has decoded for it:
    // the sink may take the blocks only at the end of the pass.
    const int64_t fill = sinkFill(p);
    int64_t decoded = 0;
    bool lost = false;
    const auto countedPop = [&p](std::vector<uint8_t>& out, bool& isLost) {
        return p.stats.pop(*p.jitter, out, isLost);
    };
    int blocks = 0;
    // With nothing buffered and no fill to keep up, no pop can yield a block.
    while (blocks < kMaxBlocksPerPass && !(p.jitter->size() == 0 && fill < 0)) {
        if (blocks > 0) p.now = loopClockNow();
        if (!p.loss.pop(*p.jitter, toMs(p.now), fill < 0 ? -1 : fill + decoded, payload, lost, countedPop)) break;
        ++blocks;
        block.frames = decodePopped(*p.decoder, *p.jitter, payload, lost, block.samples.data(), PcmBlock::kMaxFrames,
                                    p.loss.counters());
        if (block.frames <= 0) continue;  // undecodable: this sequence number stays silent
        decoded += block.frames;
        WVRing_Write(p.ring, block.samples.data(), static_cast<uint32_t>(block.frames));
        if (p.cable) p.playout->push(block.samples.data(), static_cast<uint32_t>(block.frames));
    }
    if (!p.cable) return blocks == kMaxBlocksPerPass;
    p.playout->pass(p.now);
    // Without a cable there is no fill to reckon from.
    if (p.playout->fillMs() >= 0) {
        p.now = loopClockNow();
        p.fillMeasuredMs = toMs(p.now);
    }
    return blocks == kMaxBlocksPerPass;
}

// Only after a session with losses, so that a clean run's output stays as it was.
void printLossCounters(const LossCounters& c) {
    if (c.waitedThenPlayed + c.lostAtDeadline + c.lostWhileStopped + c.recoveredByFec + c.concealed == 0) return;
    std::printf(
        "[engine] Losses: %llu waited for and played, %llu lost at the deadline, %llu lost while the stream "
        "stopped, %llu recovered by FEC, %llu concealed\n",
        static_cast<unsigned long long>(c.waitedThenPlayed), static_cast<unsigned long long>(c.lostAtDeadline),
        static_cast<unsigned long long>(c.lostWhileStopped), static_cast<unsigned long long>(c.recoveredByFec),
        static_cast<unsigned long long>(c.concealed));
}

// The sockets a pass waits on: the audio socket and the control sockets together,
// so that a control line is answered when it arrives rather than after the audio
// wait. Returns the audio socket's index.
int watchSockets(Pipeline& p, sock::WaitSet& set) {
    set.clear();
    const int audio = p.udp.watch(set);
    p.control->watch(set);
    return audio;
}

// The pass's one wait; true when datagrams are waiting.
bool waitForInput(Pipeline& p, sock::WaitSet& set, int waitMs) {
    const int audio = watchSockets(p, set);
    (void)set.wait(waitMs);
    p.now = loopClockNow();
    p.control->noteReadiness(set);
    return set.readable(audio);
}

// Nothing is going on: no client, nothing buffered, no cable to keep filled, no
// summary line or pairing line due, so every step of a pass but its wait would do
// nothing until input arrives. Such passes are left out: an idle pass costs mostly
// cache misses on whatever it touches after its wait, so touching nothing is what
// keeps an idle engine as cheap as a bare wait.
bool quiescent(const Pipeline& p, const LineRateLimit& modeLines, bool capped, bool authenticated) {
    return !capped && p.jitter->size() == 0 && !p.cable && p.control->idle() && modeLines.quiet() &&
           p.control->hasAuthenticatedClient() == authenticated;
}

// What ended an idle wait: the engine's stop; datagrams alone, with nothing for
// the control server; datagrams and something for it; or anything else (a
// connection, an error), which the ordinary pass sees to.
enum class IdleEnd { Stop, DatagramsAlone, Datagrams, Other };

// The quiescent engine's passes: the wait alone, on the set watchSockets built, until
// one of its sockets is readable or the engine is told to stop. Datagrams that
// came alone leave the control server untouched: this wait has nothing for it.
IdleEnd idleUntilInput(Pipeline& p, sock::WaitSet& set, int audio) {
    while (running.load()) {
        // An error as well: the ordinary pass handles it as it always has.
        if (set.wait(kReceiveWaitMs) == sock::Wait::Timeout) continue;
        p.now = loopClockNow();
        IdleEnd end = set.readable(audio) ? IdleEnd::DatagramsAlone : IdleEnd::Other;
        for (int i = 0; i < set.size() && end == IdleEnd::DatagramsAlone; ++i) {
            if (i != audio && set.readable(i)) end = IdleEnd::Datagrams;
        }
        if (end != IdleEnd::DatagramsAlone) p.control->noteReadiness(set);
        return end;
    }
    return IdleEnd::Stop;
}

}  // namespace

int runEngine(int argc, const char* const* argv) {
    const std::string pin = choosePin(scanPin(argc, argv), std::getenv("WRENVOX_PIN"));
    installConsoleCtrlHandler();
    // After the handler, which on Windows puts the streams into binary mode, so
    // the usage text keeps its "\n" line ends too.
    if (wantsHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (wantsVersion(argc, argv)) {
        std::fputs(kVersionLine, stdout);
        return 0;
    }
    const ArgumentReport arguments = checkArguments(argc, argv);
    for (const std::string& line : arguments.warnings) std::fputs(line.c_str(), stderr);
    for (const std::string& line : arguments.errors) std::fputs(line.c_str(), stderr);
    if (!arguments.errors.empty()) return 1;
    LossDecision lossDecision = LossDecision::Deadline;
    if (std::string error; !scanLossDecision(argc, argv, lossDecision, error)) {
        std::fputs(error.c_str(), stderr);
        return 1;
    }

    Pipeline p;
    p.loss.setDecision(lossDecision);
    if (!WVRing_OpenWriter(p.ring)) {
        std::fputs("[engine] ERROR: WVRing_OpenWriter failed\n", stderr);
        std::fputs(ringOpenReason().c_str(), stderr);
        return 1;
    }

    // Without the cable the engine runs on with the ring as its only output.
    SinkChoice choice = connectSink(sinkBackends());
    if (choice.missingWarning) {
        std::fputs(choice.missingWarning, stderr);
    } else {
        std::fputs(choice.sink->readyLine().c_str(), stdout);
    }
    p.sink = std::move(choice.sink);
    p.playout = std::make_unique<Playout>(*p.sink);
    p.cable = p.sink->reachesCable();

    if (!p.udp.bind(kUdpAudioPort)) {
        std::fprintf(stderr, "[engine] ERROR: UdpReceiver::bind(%u) failed\n", unsigned{kUdpAudioPort});
        std::fputs(udpBindReason(kUdpAudioPort).c_str(), stderr);
        return failStartup(p);
    }
    std::printf("[engine] UDP audio listening on port %u\n", unsigned{p.udp.port()});

    p.control = std::make_unique<ControlServer>();
    p.control->setPin(pin);
    p.control->setWarningSink([](const std::string& line) { std::fputs(line.c_str(), stderr); });
    p.control->setStatsProvider(
        [&p] { return p.stats.json(p.playout->stats(), p.loss.report(), std::chrono::steady_clock::now()); });
    if (!pin.empty()) std::printf("[engine] PIN pairing enabled\n");
    if (!p.control->start(kControlPort)) {
        std::fprintf(stderr, "[engine] ERROR: ControlServer::start(%u) failed\n", unsigned{kControlPort});
        std::fputs(controlStartReason(kControlPort).c_str(), stderr);
        return failStartup(p);
    }
    std::printf("[engine] Control server listening on port %u\n", unsigned{kControlPort});

    p.jitter = std::make_unique<JitterBuffer>();
    p.jitter->setTarget(kInitialJitterTarget);

    p.decoder = std::make_unique<OpusDec>();
    if (!p.decoder->init(PcmBlock::kSampleRate, PcmBlock::kChannels)) {
        std::fputs("[engine] ERROR: OpusDec::init failed\n", stderr);
        return failStartup(p);
    }
    std::printf("[engine] Pipeline ready. Entering main loop.\n");
    std::fflush(stdout);

    std::vector<uint8_t> datagram(kDatagramBytes, 0);
    std::vector<uint8_t> payload;
    PcmBlock block;
    bool prevAuthenticated = false;
    AudioIntake intake;
    sock::WaitSet waitSet;
    LineRateLimit modeLines = modeLineLimit();
    bool capped = false;
    p.now = loopClockNow();

    const auto takeDatagrams = [&] {
        return intake.take(
            p.udp, *p.control, datagram.data(), datagram.size(), p.now,
            [&p](SeqNo seq, const uint8_t* data, size_t size) {
                // A sender that starts its numbering again is a new stream, from a clock of its own.
                if (p.stats.push(*p.jitter, seq, data, size)) p.playout->restart();
            },
            // Another sender after the last one went quiet (with pairing off, or a
            // paired app that reopened its socket): its numbering has nothing to do
            // with the old one's, which would otherwise hold its packets back as late
            // for as long as they stay behind.
            [&p] { startNewStream(p); });
    };

    while (running.load()) {
        IdleEnd idle = IdleEnd::Other;
        if (quiescent(p, modeLines, capped, prevAuthenticated)) {
            const int audio = watchSockets(p, waitSet);
            // Datagrams that come alone change nothing for the control server, which
            // has no connection and no line due, so its step would do nothing: such
            // a pass is the audio's alone, for as long as the engine stays quiescent.
            // A stream into an engine without a connection or a cable is all such passes.
            while ((idle = idleUntilInput(p, waitSet, audio)) == IdleEnd::DatagramsAlone) {
                p.loss.noteReceive(takeDatagrams() > 0);
                capped = drain(p, payload, block);
                if (capped || p.jitter->size() != 0) break;
            }
            if (idle == IdleEnd::Stop) continue;
        }
        if (const std::optional<std::string> line = p.control->poll(p.now)) {
            applyModeCommand(*line, *p.jitter, *p.control, &modeLines);
            p.playout->setJitterTarget(p.jitter->target());
        }
        reportModeLinesLeftOut(modeLines, p.now);

        const bool authenticated = p.control->hasAuthenticatedClient();
        if (authenticated && !prevAuthenticated) {
            std::printf("[engine] Client connected and authenticated, resetting jitter buffer\n");
            std::fflush(stdout);
            startNewStream(p);
            intake.pairingEdge();
        }
        prevAuthenticated = authenticated;

        // Pairing is asked again after the wait; with a PIN only a paired client's
        // address may play, and of it only the latched source.
        // After a capped drain the full wait, so that the rest follows at the pace a
        // ring reader keeps; otherwise as long as the loss deadline allows.
        const int waitMs = capped ? kReceiveWaitMs : p.loss.waitMs(*p.jitter, toMs(p.now), sinkFill(p), kReceiveWaitMs);
        int received = 0;
        // Datagrams that ended an idle wait together with something for the control
        // sockets are taken at once; the control sockets keep what that wait saw of
        // them, so their next turn needs no extra call.
        if (idle == IdleEnd::Datagrams || waitForInput(p, waitSet, waitMs)) received = takeDatagrams();
        p.loss.noteReceive(received > 0);
        capped = drain(p, payload, block);
    }

    std::printf("[engine] Shutting down.\n");
    printLossCounters(p.loss.report());
    p.shutdown();
    // On Windows the system ends the process once the console handler returns; it
    // waits for this, so the lines above are out and everything was released.
    std::fflush(stdout);
    notifyShutdownComplete();
    return 0;
}
