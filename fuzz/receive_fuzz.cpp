// Audio datagrams are outside input. Arbitrary datagrams go over loopback through
// the engine's real receive path (UdpReceiver, the header check, the source
// rules, the jitter buffer) into the real decoder, drained as the engine drains.
// Checked: no crash or leak, every decode gives a whole 20 ms block or an error,
// and the samples are finite.
//
// Input: records of [length low] [length high (3 bits)] [bytes...]; a length
// beyond the rest of the input takes the rest. Byte 0 sets the jitter target.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audio/jitter_buffer.h"
#include "audio/opus_dec.h"
#include "audio/pcm_block.h"
#include "engine/audio_intake.h"
#include "net/control_server.h"
#include "net/socket_ops.h"
#include "net/udp_receiver.h"

namespace {

struct Rig {
    UdpReceiver udp;
    ControlServer control;  // no PIN: every sender is entitled
    SocketHandle sender = kNoSocket;
    OpusDec decoder;
    Rig() {
        if (!udp.bind(0) || !decoder.init(PcmBlock::kSampleRate, PcmBlock::kChannels)) std::abort();
        sender = sock::openUdp();
        if (!sock::bind(sender, sock::kLoopback, 0)) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = new Rig;
    if (size == 0) return 0;
    JitterBuffer jitter;
    jitter.setTarget(1 + data[0] % 8);
    AudioIntake intake;
    std::vector<uint8_t> datagram(2048, 0);
    std::vector<uint8_t> payload;
    PcmBlock block;
    for (size_t at = 1; at + 2 <= size;) {
        size_t len = data[at] | (size_t{data[at + 1] & 7u} << 8);
        at += 2;
        if (len > size - at) len = size - at;
        (void)sock::sendDatagram(rig->sender, data + at, len, sock::kLoopback, rig->udp.port());
        at += len;
        sock::WaitSet set;
        const int i = rig->udp.watch(set);
        (void)set.wait(50);
        if (set.readable(i)) {
            (void)intake.take(
                rig->udp, rig->control, datagram.data(), datagram.size(), std::chrono::steady_clock::now(),
                [&](SeqNo seq, const uint8_t* p, size_t n) { jitter.push(seq, p, n); }, [&] { jitter.reset(); });
        }
        bool lost = false;
        while (jitter.pop(payload, lost)) {
            const bool conceal = lost || payload.empty();
            const int frames = rig->decoder.decode(conceal ? nullptr : payload.data(),
                                                   conceal ? 0 : static_cast<int32_t>(payload.size()),
                                                   block.samples.data(), PcmBlock::kMaxFrames);
            if (frames != -1 && (frames <= 0 || frames > PcmBlock::kMaxFrames)) std::abort();
            for (int k = 0; k < frames * 2; ++k) {
                if (!std::isfinite(block.samples[static_cast<size_t>(k)])) std::abort();
            }
        }
    }
    // Nothing left over for the next input.
    uint32_t from = 0;
    uint16_t port = 0;
    while (rig->udp.receiveNow(datagram.data(), datagram.size(), &from, &port) != sock::kWouldBlock) {}
    return 0;
}
