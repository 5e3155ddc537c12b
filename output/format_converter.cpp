/*
 * Brings 48 kHz stereo float audio into a device's rate, channel layout and sample type. After a
 * successful init(), convert() resamples a block if needed and leaves ready_ pointing at the
 * result, which store() then spreads over the channels and writes out. Without resampling ready_
 * is the caller's own buffer, so it must stay valid until store() is done.
 */
#include "output/format_converter.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kStreamRate = 48000;
constexpr uint32_t kFrontLeft = 0x1;
constexpr uint32_t kFrontRight = 0x2;

// store() writes the type's own size but advances by bytesPerSample, so the two must agree; 24-bit
// samples in 4-byte containers are refused.
bool containerFits(SampleType type, uint16_t bytes) {
    switch (type) {
        case SampleType::Float32: return bytes == 4;
        case SampleType::Int16: return bytes == 2;
        case SampleType::Int24: return bytes == 3;
        case SampleType::Int32: return bytes == 4;
    }
    return false;
}

// Full-scale integer from a float sample, clipped: the stream may overshoot 1.0
// after decoding and must not wrap round.
int32_t toInt(float sample, double scale) {
    // Worked in double because a float cannot hold 2147483647 exactly. For 16 bits, 0.5 gives
    // 16383.5, which rounds to 16384, and -1.0 gives -32767.
    const double v = std::clamp(static_cast<double>(sample), -1.0, 1.0) * scale;
    return static_cast<int32_t>(std::lrint(std::clamp(v, -scale - 1.0, scale)));
}

}  // namespace

bool FormatConverter::init(const DeviceFormat& format, uint32_t maxFrames) {
    // Starting from the closed state means that a refused format leaves an empty map_, on which
    // convert() returns 0.
    close();
    if (format.channels == 0 || format.channels > 32 || format.rate < 8000 || format.rate > 768000 || maxFrames == 0 ||
        !containerFits(format.type, format.bytesPerSample)) {
        return false;
    }
    format_ = format;
    maxFrames_ = maxFrames;

    // Stereo onto the device's speakers: by position when it names them, else the
    // first two channels, or both mixed for a mono device.
    map_.assign(format.channels, Source::Silence);
    if ((format.channelMask & kFrontLeft) && (format.channelMask & kFrontRight)) {
        uint16_t channel = 0;
        // Device channels follow the mask's set bits from the lowest up: mask 0x7 with three
        // channels gives left, right, silence. The shift past the top bit makes bit 0 and ends the
        // loop.
        for (uint32_t bit = 1; bit != 0 && channel < format.channels; bit <<= 1) {
            if (!(format.channelMask & bit)) continue;
            if (bit == kFrontLeft) map_[channel] = Source::Left;
            if (bit == kFrontRight) map_[channel] = Source::Right;
            ++channel;
        }
    } else if (format.channels == 1) {
        map_[0] = Source::Mid;
    } else {
        // At least two channels exist here, as zero was refused and one handled above.
        map_[0] = Source::Left;
        map_[1] = Source::Right;
    }

    if (format.rate != kStreamRate) {
        int error = 0;
        resampler_ = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &error);
        if (!resampler_) {
            close();
            return false;
        }
        ratio_ = static_cast<double>(format.rate) / kStreamRate;
        // Room for a block at the new rate plus what the filter may hold back and
        // release at once.
        const size_t frames = static_cast<size_t>(std::ceil(maxFrames * ratio_)) * 2 + 512;
        // Two floats per frame: 480 frames at 96 kHz need 480 * 2 * 2 + 512 = 2432 frames, or 4864
        // floats.
        resampled_.assign(frames * 2, 0.0f);
    } else {
        resampled_.assign(size_t{maxFrames} * 2, 0.0f);
    }
    return true;
}

uint32_t FormatConverter::convert(const float* frames, uint32_t count) {
    if (map_.empty()) return 0;
    // The output buffer is sized for maxFrames_, so frames beyond that are not converted.
    count = std::min(count, maxFrames_);
    if (!resampler_) {
        ready_ = frames;
        return count;
    }
    SRC_DATA data{};
    data.data_in = frames;
    data.input_frames = static_cast<long>(count);
    data.data_out = resampled_.data();
    data.output_frames = static_cast<long>(resampled_.size() / 2);
    data.src_ratio = ratio_;
    // The stream goes on, so the filter keeps its tail for the next block; the frame count
    // returned can therefore vary from block to block, and may be 0 at first.
    data.end_of_input = 0;
    if (src_process(resampler_, &data) != 0) return 0;
    ready_ = resampled_.data();
    return static_cast<uint32_t>(data.output_frames_gen);
}

// n must not exceed what the last convert() returned, and dst needs room for n frames of all
// device channels.
void FormatConverter::store(void* dst, uint32_t n) const {
    auto* out = static_cast<uint8_t*>(dst);
    for (uint32_t i = 0; i < n; ++i) {
        const float left = ready_[2 * i];
        const float right = ready_[2 * i + 1];
        for (const Source source : map_) {
            float s = 0.0f;
            switch (source) {
                case Source::Silence: break;
                case Source::Left: s = left; break;
                case Source::Right: s = right; break;
                // Halving keeps the sum in range: two channels at 1.0 give 1.0.
                case Source::Mid: s = 0.5f * (left + right); break;
            }
            switch (format_.type) {
                // Copied bytewise, so dst needs no particular alignment.
                case SampleType::Float32: std::memcpy(out, &s, 4); break;
                case SampleType::Int16: {
                    const auto v = static_cast<int16_t>(toInt(s, 32767.0));
                    std::memcpy(out, &v, 2);
                    break;
                }
                case SampleType::Int24: {
                    const int32_t v = toInt(s, 8388607.0);
                    // Lowest byte first; the casts keep the low 24 bits, so -1 is written as FF FF
                    // FF.
                    out[0] = static_cast<uint8_t>(v);
                    out[1] = static_cast<uint8_t>(v >> 8);
                    out[2] = static_cast<uint8_t>(v >> 16);
                    break;
                }
                case SampleType::Int32: {
                    const int32_t v = toInt(s, 2147483647.0);
                    std::memcpy(out, &v, 4);
                    break;
                }
            }
            out += format_.bytesPerSample;
        }
    }
}

// Can be called repeatedly, and the emptied map_ is what marks the converter as closed.
void FormatConverter::close() {
    if (resampler_) src_delete(resampler_);
    resampler_ = nullptr;
    map_.clear();
    resampled_.clear();
    ready_ = nullptr;
    maxFrames_ = 0;
    ratio_ = 1.0;
}
