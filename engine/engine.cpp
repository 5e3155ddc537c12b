#include "engine/engine.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio/jitter_buffer.h"
#include "audio/opus_dec.h"
#include "audio/pcm_block.h"
#include "engine/command_line.h"
#include "engine/console_ctrl.h"
#include "net/audio_packet.h"
#include "net/udp_receiver.h"
#include "output/cable_sink.h"
#include "output/wv_ring.h"

namespace {

constexpr uint16_t kUdpAudioPort = 47810;
constexpr size_t kDatagramBytes = 2048;
constexpr int kReceiveWaitMs = 20;
constexpr int32_t kInitialJitterTarget = 4;

// The components in start-up order. Members are destroyed in reverse order, but
// shutdown() releases them explicitly in the engine's own order first.
struct Pipeline {
    WVRingWriter ring;
    CableSink sink;
    UdpReceiver udp;
    std::unique_ptr<JitterBuffer> jitter;
    std::unique_ptr<OpusDec> decoder;

    // Ring first, then the decoder, jitter buffer, receiver and the sink last;
    // those not built yet are skipped.
    void shutdown() {
        WVRing_Close(ring);
        decoder.reset();
        jitter.reset();
        udp.close();
        sink.close();
    }
};

int failStartup(Pipeline& p, const char* message) {
    std::fputs(message, stderr);
    p.shutdown();
    return 1;
}

void drain(Pipeline& p, std::vector<uint8_t>& payload, PcmBlock& block) {
    bool lost = false;
    while (p.jitter->pop(payload, lost)) {
        const bool conceal = lost || payload.empty();
        block.frames = p.decoder->decode(conceal ? nullptr : payload.data(),
                                         conceal ? 0 : static_cast<int32_t>(payload.size()),
                                         block.samples.data(), PcmBlock::kMaxFrames);
        if (block.frames <= 0) continue;  // undecodable: this sequence number stays silent
        WVRing_Write(p.ring, block.samples.data(), static_cast<uint32_t>(block.frames));
        p.sink.write(block.samples.data(), static_cast<uint32_t>(block.frames));
    }
}

}  // namespace

int runEngine(int argc, const char* const* argv) {
    const std::string pin = scanPin(argc, argv);
    installConsoleCtrlHandler();

    Pipeline p;
    if (!WVRing_OpenWriter(p.ring)) {
        std::fputs("[engine] ERROR: WVRing_OpenWriter failed\n", stderr);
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
        return failStartup(p, "");
    }
    std::printf("[engine] UDP audio listening on port %u\n", unsigned{p.udp.port()});

    p.jitter = std::make_unique<JitterBuffer>();
    p.jitter->setTarget(kInitialJitterTarget);

    p.decoder = std::make_unique<OpusDec>();
    if (!p.decoder->init(PcmBlock::kSampleRate, PcmBlock::kChannels)) {
        return failStartup(p, "[engine] ERROR: OpusDec::init failed\n");
    }
    std::printf("[engine] Pipeline ready. Entering main loop.\n");
    std::fflush(stdout);

    std::vector<uint8_t> datagram(kDatagramBytes, 0);
    std::vector<uint8_t> payload;
    PcmBlock block;

    while (running.load()) {
        const int n = p.udp.receive(datagram.data(), datagram.size(), kReceiveWaitMs);
        ParsedPacket packet;
        if (n > 0 && parsePacket(datagram.data(), static_cast<size_t>(n), packet)) {
            p.jitter->push(packet.header.seq,
                           std::vector<uint8_t>(packet.payload, packet.payload + packet.payloadLength));
        }
        drain(p, payload, block);
    }

    std::printf("[engine] Shutting down.\n");
    p.shutdown();
    return 0;
}
