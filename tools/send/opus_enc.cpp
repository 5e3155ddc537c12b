/*
 * Wraps one libopus encoder for 48 kHz stereo: init() replaces any earlier encoder, and encode()
 * needs it to have succeeded.
 */
#include "tools/send/opus_enc.h"

#include <opus.h>

#include <cstddef>

bool OpusEnc::init(int bitrate, int fecPercent) {
    close();
    int error = 0;
    OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (!e || error != OPUS_OK) return false;
    const bool ok = opus_encoder_ctl(e, OPUS_SET_BITRATE(bitrate)) == OPUS_OK &&
                    opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(fecPercent > 0 ? 1 : 0)) == OPUS_OK &&
                    opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(fecPercent)) == OPUS_OK;
    // enc_ is set only once all the settings are accepted, so a failed init() leaves no encoder
    // behind.
    if (!ok) {
        opus_encoder_destroy(e);
        return false;
    }
    enc_ = e;
    return true;
}

int OpusEnc::encode(const float* frames, std::vector<uint8_t>& packet) {
    if (!enc_) return -1;
    packet.resize(1275);  // the largest Opus frame
    const int n = opus_encode_float(static_cast<OpusEncoder*>(enc_), frames, kFrames, packet.data(),
                                    static_cast<opus_int32>(packet.size()));
    // On an error the packet ends up empty and the result is -1, whatever code libopus gave.
    packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n > 0 ? n : -1;
}

void OpusEnc::close() {
    if (enc_) opus_encoder_destroy(static_cast<OpusEncoder*>(enc_));
    enc_ = nullptr;
}
