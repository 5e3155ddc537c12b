/*
 * Wraps one libopus decoder, whose history runs from call to call so that packets must go in by
 * playout order, and reduces its errors to -1 or false, the answer also given until init succeeds.
 */
#include "audio/opus_dec.h"

#include <opus.h>

struct OpusDec::State {
    OpusDecoder* decoder = nullptr;
    int32_t channels = 0;

    ~State() {
        if (decoder) opus_decoder_destroy(decoder);
    }
};

OpusDec::OpusDec() : state_(std::make_unique<State>()) {}
OpusDec::~OpusDec() = default;

bool OpusDec::init(int32_t sampleRate, int32_t channels) {
    // The old decoder goes before the new one is created, so a failed re-init leaves none.
    if (state_->decoder) {
        opus_decoder_destroy(state_->decoder);
        state_->decoder = nullptr;
    }
    int error = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(sampleRate, channels, &error);
    if (error != OPUS_OK || !decoder) {
        if (decoder) opus_decoder_destroy(decoder);
        return false;
    }
    state_->decoder = decoder;
    state_->channels = channels;
    return true;
}

int OpusDec::decode(const uint8_t* data, int32_t len, float* out, int maxFrames) {
    if (!state_->decoder) return -1;
    if (len <= 0) data = nullptr;
    const int frames = opus_decode_float(state_->decoder, data, data ? len : 0, out, maxFrames, 0);
    return frames < 0 ? -1 : frames;
}

int OpusDec::decodeFec(const uint8_t* data, int32_t len, float* out, int maxFrames) {
    if (!state_->decoder || !data || len <= 0) return -1;
    // Here and in concealment maxFrames is the duration to produce, not just the room: 960 at 48
    // kHz gives 20 ms.
    const int frames = opus_decode_float(state_->decoder, data, len, out, maxFrames, 1);
    return frames < 0 ? -1 : frames;
}

bool OpusDec::reset() {
    if (!state_->decoder) return false;
    return opus_decoder_ctl(state_->decoder, OPUS_RESET_STATE) == OPUS_OK;
}
