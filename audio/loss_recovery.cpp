/*
 * Fills one popped sequence number's turn from its payload, from the FEC data in its buffered
 * successor, or by concealment, which also covers and counts a payload that arrived empty without
 * being lost.
 */
#include "audio/loss_recovery.h"

#include "audio/opus_fec.h"

int decodePopped(OpusDec& decoder, const JitterBuffer& jb, const std::vector<uint8_t>& payload, bool lost, float* out,
                 int maxFrames, LossCounters& counters) {
    if (!lost && !payload.empty()) {
        return decoder.decode(payload.data(), static_cast<int32_t>(payload.size()), out, maxFrames);
    }
    if (lost) {
        // The pop has moved `next` past the lost number, onto the packet after it.
        const std::vector<uint8_t>* following = jb.find(jb.next());
        if (following && opusPacketCarriesFec(following->data(), static_cast<int32_t>(following->size()))) {
            const int frames = decoder.decodeFec(following->data(), static_cast<int32_t>(following->size()), out,
                                                 maxFrames);
            // A rebuild that fails falls through to concealment, so one call raises at most one of
            // the two counters.
            if (frames > 0) {
                ++counters.recoveredByFec;
                return frames;
            }
        }
    }
    const int frames = decoder.decode(nullptr, 0, out, maxFrames);
    if (frames > 0) ++counters.concealed;
    return frames;
}
