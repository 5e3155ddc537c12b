#include "engine/engine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/jitter_buffer.h"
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
#include "output/cable_sink.h"
#include "output/playout.h"
#include "output/wv_ring.h"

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
    CableSink sink;
    // The cable's feed, steered to hold its latency; the ring gets the blocks as decoded.
    SinkPort<CableSink> sinkPort{sink};
    Playout playout{sinkPort};
    UdpReceiver udp;
    std::unique_ptr<ControlServer> control;
    std::unique_ptr<JitterBuffer> jitter;
    std::unique_ptr<OpusDec> decoder;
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
        sink.close();
    }
};

// After the error line of a failed start-up step: releases what was built.
int failStartup(Pipeline& p) {
    p.shutdown();
    return 1;
}

void drain(Pipeline& p, std::vector<uint8_t>& payload, PcmBlock& block) {
    bool lost = false;
    for (int blocks = 0; blocks < kMaxBlocksPerPass && p.stats.pop(*p.jitter, payload, lost); ++blocks) {
        const bool conceal = lost || payload.empty();
        block.frames = p.decoder->decode(conceal ? nullptr : payload.data(),
                                         conceal ? 0 : static_cast<int32_t>(payload.size()),
                                         block.samples.data(), PcmBlock::kMaxFrames);
        if (block.frames <= 0) continue;  // undecodable: this sequence number stays silent
        WVRing_Write(p.ring, block.samples.data(), static_cast<uint32_t>(block.frames));
        p.playout.push(block.samples.data(), static_cast<uint32_t>(block.frames));
    }
    p.playout.pass(std::chrono::steady_clock::now());
}

// The pass's one wait: on the audio socket and the control sockets together, so
// that a control line is answered when it arrives rather than after the audio
// wait; true when datagrams are waiting.
bool waitForInput(Pipeline& p, sock::WaitSet& set) {
    set.clear();
    const int audio = p.udp.watch(set);
    p.control->watch(set);
    (void)set.wait(kReceiveWaitMs);
    p.control->noteReadiness(set);
    return set.readable(audio);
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

    Pipeline p;
    if (!WVRing_OpenWriter(p.ring)) {
        std::fputs("[engine] ERROR: WVRing_OpenWriter failed\n", stderr);
        std::fputs(ringOpenReason().c_str(), stderr);
        return 1;
    }

    // Without the cable the engine runs on with the ring as its only output.
    if (p.sink.connect()) {
        std::fputs(CableSink::kReadyLine, stdout);
    } else {
        std::fputs(CableSink::kMissingWarning, stderr);
    }

    if (!p.udp.bind(kUdpAudioPort)) {
        std::fprintf(stderr, "[engine] ERROR: UdpReceiver::bind(%u) failed\n", unsigned{kUdpAudioPort});
        std::fputs(udpBindReason(kUdpAudioPort).c_str(), stderr);
        return failStartup(p);
    }
    std::printf("[engine] UDP audio listening on port %u\n", unsigned{p.udp.port()});

    p.control = std::make_unique<ControlServer>();
    p.control->setPin(pin);
    p.control->setWarningSink([](const std::string& line) { std::fputs(line.c_str(), stderr); });
    p.control->setStatsProvider([&p] { return p.stats.json(p.playout.stats(), std::chrono::steady_clock::now()); });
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

    while (running.load()) {
        if (const std::optional<std::string> line = p.control->poll()) {
            applyModeCommand(*line, *p.jitter, *p.control, &modeLines);
            p.playout.setJitterTarget(p.jitter->target());
        }
        reportModeLinesLeftOut(modeLines);

        const bool authenticated = p.control->hasAuthenticatedClient();
        if (authenticated && !prevAuthenticated) {
            std::printf("[engine] Client connected and authenticated, resetting jitter buffer\n");
            std::fflush(stdout);
            p.jitter->reset();
            p.stats.reset();
            // A new stream starts clean: no decoder history, no old clock pair.
            (void)p.decoder->reset();
            p.playout.restart();
            intake.pairingEdge();
        }
        prevAuthenticated = authenticated;

        // Pairing is asked again after the wait; with a PIN only a paired client's
        // address may play, and of it only the latched source.
        if (waitForInput(p, waitSet)) {
            (void)intake.take(p.udp, *p.control, datagram.data(), datagram.size(),
                              [&p](SeqNo seq, const uint8_t* data, size_t size) {
                                  // A sender that starts its numbering again is a new stream, from a clock of its own.
                                  if (p.stats.push(*p.jitter, seq, data, size)) p.playout.restart();
                              });
        }
        drain(p, payload, block);
    }

    std::printf("[engine] Shutting down.\n");
    p.shutdown();
    // On Windows the system ends the process once the console handler returns; it
    // waits for this, so the lines above are out and everything was released.
    std::fflush(stdout);
    notifyShutdownComplete();
    return 0;
}
