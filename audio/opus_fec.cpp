#include "audio/opus_fec.h"

#include <opus.h>

bool opusPacketCarriesFec(const uint8_t* data, int32_t len) {
    if (!data || len <= 0) return false;
    // TOC configurations 0-11 are SILK-only and 12-15 hybrid; both start with the
    // SILK layer. 16-31 are CELT-only.
    if ((data[0] >> 3) >= 16) return false;
    const unsigned char* frames[48];
    opus_int16 sizes[48];
    if (opus_packet_parse(data, len, nullptr, frames, sizes, nullptr) <= 0 || sizes[0] == 0) return false;
    // A SILK frame opens, per channel, with one voice-activity bit for each of its
    // 20 ms sub-frames and then the LBRR flag. These first symbols are coded with
    // probability one half each, which the range coder lays down as the top bits of
    // the first byte.
    const int samples = opus_packet_get_samples_per_frame(data, 48000);
    const int subFrames = samples > 960 ? samples / 960 : 1;
    const unsigned first = frames[0][0];
    bool lbrr = ((first >> (7 - subFrames)) & 1u) != 0;
    if (opus_packet_get_nb_channels(data) == 2) lbrr = lbrr || ((first >> (6 - 2 * subFrames)) & 1u) != 0;
    return lbrr;
}
