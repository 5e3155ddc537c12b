// The floor the engine is measured against: wait up to 20 ms for a datagram on the
// audio port, decode its Opus packet with libopus, publish the block in the ring,
// and nothing else (no control server, no ordering, no cable). Stops on Ctrl+C.
//   wv-bench-baseline               on the audio port, into the ring
//   wv-bench-baseline --beside PORT the same on another port, into a private copy of
//                                   the ring's memory, leaving the ring to a running
//                                   engine: idle, a bare wait beside it; streamed to,
//                                   the floor decoding over the same seconds as the
//                                   engine, so that both figures see the same load
#include <opus.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/console_ctrl.h"
#include "net/audio_packet.h"
#include "net/socket_ops.h"
#include "output/wv_ring.h"

int main(int argc, char** argv) {
    uint16_t port = 47810;
    bool withRing = true;
    if (argc == 3 && std::strcmp(argv[1], "--beside") == 0) {
        char* end = nullptr;
        const long n = std::strtol(argv[2], &end, 10);
        if (*argv[2] == '\0' || *end != '\0' || n <= 0 || n > 65535) {
            std::fprintf(stderr, "[baseline] ERROR: --beside needs a port number, not \"%s\"\n", argv[2]);
            return 2;
        }
        port = static_cast<uint16_t>(n);
        withRing = false;
    } else if (argc != 1) {
        std::fputs("usage: wv-bench-baseline [--beside PORT]\n", stderr);
        return 2;
    }
    installConsoleCtrlHandler();
    WVRingWriter ring;
    if (withRing && !WVRing_OpenWriter(ring)) {
        std::fputs("[baseline] ERROR: cannot open the ring\n", stderr);
        return 1;
    }
    // Beside an engine: the same writes, into memory of the ring's size and layout.
    std::unique_ptr<uint64_t[]> privateRing;
    if (!withRing) {
        privateRing = std::make_unique<uint64_t[]>(kWVRingBytes / sizeof(uint64_t) + 1);
        ring.view = privateRing.get();
    }
    SocketHandle udp = kNoSocket;
    if (!ensureWinsock() || (udp = sock::openUdp()) == kNoSocket || !sock::bind(udp, sock::kAnyAddress, port)) {
        std::fprintf(stderr, "[baseline] ERROR: cannot bind UDP %u\n", unsigned(port));
        if (withRing) WVRing_Close(ring);
        return 1;
    }
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    if (error != OPUS_OK || !decoder) {
        std::fputs("[baseline] ERROR: opus_decoder_create failed\n", stderr);
        return 1;
    }
    std::vector<uint8_t> datagram(2048);
    std::vector<float> pcm(960 * 2);
    std::puts("[baseline] ready");
    std::fflush(stdout);
    while (running.load()) {
        if (sock::waitReadable(udp, 20) != sock::Wait::Ready) continue;
        const int n = sock::receiveDatagram(udp, datagram.data(), datagram.size(), nullptr);
        ParsedPacket packet;
        if (n <= 0 || !parsePacket(datagram.data(), static_cast<size_t>(n), packet)) continue;
        const int frames = opus_decode_float(decoder, packet.payload, static_cast<opus_int32>(packet.payloadLength),
                                             pcm.data(), 960, 0);
        if (frames > 0) WVRing_Write(ring, pcm.data(), static_cast<uint32_t>(frames));
    }
    opus_decoder_destroy(decoder);
    sock::close(udp);
    if (withRing) WVRing_Close(ring);
    ring.view = nullptr;
    return 0;
}
