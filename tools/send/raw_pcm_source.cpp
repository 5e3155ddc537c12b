#include "tools/send/raw_pcm_source.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

RawPcmSource::RawPcmSource(std::FILE* in, RawFormat format, int channels, int rate)
    : in_(in), format_(format), channels_(channels), rate_(rate) {
    if (rate_ != 48000) ready_ = resampler_.open(2, rate_, 48000);
}

bool RawPcmSource::fill() {
    if (ended_) return false;
    // 10 ms of input per read: small enough to keep the latency of a live feed low.
    const size_t frameBytes = static_cast<size_t>(channels_) * (format_ == RawFormat::S16le ? 2 : 4);
    const size_t wantFrames = static_cast<size_t>(rate_ / 100 > 0 ? rate_ / 100 : 1);
    std::vector<uint8_t> bytes(wantFrames * frameBytes);
    // fread blocks until the whole chunk is there or the stream ends; a partial frame at the end is dropped.
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), in_);
    if (got < bytes.size()) ended_ = true;
    const size_t frames = got / frameBytes;
    std::vector<float> stereo(frames * 2);
    for (size_t f = 0; f < frames; ++f) {
        float v[2] = {0, 0};
        for (int c = 0; c < channels_; ++c) {
            const uint8_t* p = bytes.data() + f * frameBytes + static_cast<size_t>(c) * (frameBytes / channels_);
            if (format_ == RawFormat::S16le) {
                v[c] = static_cast<float>(static_cast<int16_t>(p[0] | p[1] << 8)) / 32768.0f;
            } else {
                const uint32_t b = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
                std::memcpy(&v[c], &b, sizeof(float));
            }
        }
        stereo[2 * f] = v[0];
        stereo[2 * f + 1] = channels_ == 1 ? v[0] : v[1];
    }
    dropConsumed();
    if (rate_ == 48000) {
        pending_.insert(pending_.end(), stereo.begin(), stereo.end());
    } else if (!resampler_.process(stereo.data(), frames, ended_, pending_)) {
        ended_ = true;
    }
    return true;
}
