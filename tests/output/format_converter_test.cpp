/*
 * Checks the path from 48 kHz stereo float frames to a device's own rate, channel layout and
 * sample type. After init accepts a format, convert takes a block and returns how many device
 * frames it made, and store then writes that many as bytes. The helpers here run that pair over a
 * long tone and decode one channel back to floats, so that pitch, level and silence can be
 * measured alike for each format.
 */
#include "output/format_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/opus_stream.h"
#include "support/tone_analysis.h"

namespace {

// Feeds `blocks` blocks of the test tone (440 Hz left, 660 Hz right, amplitude 0.5)
// through the converter, 960 frames at a time, and collects the device bytes.
std::vector<uint8_t> convertTone(FormatConverter& c, int blocks, uint32_t* framesOut = nullptr) {
    std::vector<uint8_t> out;
    uint32_t total = 0;
    for (int b = 0; b < blocks; ++b) {
        // The last argument moves the tone on to this block's first frame. A block holds 8.8
        // cycles of 440 Hz, so starting each one from zero would put a jump at every seam.
        const std::vector<float> tone = makeTone(960, 0.5f, b * 960);
        const uint32_t n = c.convert(tone.data(), 960);
        const size_t at = out.size();
        // The frame count can differ from 960 when the rate changes, so the room is made after
        // convert. The pointer for store is taken after the resize, which may move the buffer.
        out.resize(at + size_t{n} * c.format().bytesPerFrame());
        c.store(out.data() + at, n);
        total += n;
    }
    if (framesOut) *framesOut = total;
    return out;
}

// Picks one channel out of interleaved bytes and scales it to -1..1. It starts at that channel's
// first sample and steps by whole frames: in packed 24-bit stereo, channel 1 begins at byte 3 and
// moves on by 6. A sample cut off at the end is left out.
std::vector<float> channel(const std::vector<uint8_t>& bytes, const DeviceFormat& f, int ch) {
    std::vector<float> out;
    for (size_t at = size_t{f.bytesPerSample} * ch; at + f.bytesPerSample <= bytes.size(); at += f.bytesPerFrame()) {
        const uint8_t* p = bytes.data() + at;
        switch (f.type) {
            case SampleType::Float32: {
                float v;
                // Copied, not cast, because the bytes carry no promise of alignment for the wider
                // type.
                std::memcpy(&v, p, 4);
                out.push_back(v);
                break;
            }
            case SampleType::Int16: {
                int16_t v;
                std::memcpy(&v, p, 2);
                out.push_back(v / 32767.0f);
                break;
            }
            case SampleType::Int24: {
                // The three little-endian bytes go into the top of the word so that the shift back
                // down extends the sign: FF FF FF becomes 0xFFFFFF00, which is -256, and then -1.
                const uint32_t bits = uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24;
                const int32_t v = static_cast<int32_t>(bits) >> 8;
                out.push_back(v / 8388607.0f);
                break;
            }
            case SampleType::Int32: {
                int32_t v;
                std::memcpy(&v, p, 4);
                // Divided as a double, since a float cannot hold 2147483647 exactly.
                out.push_back(static_cast<float>(v / 2147483647.0));
                break;
            }
        }
    }
    return out;
}

TEST(FormatConverter, StreamFormatPassesThroughUnchanged) {
    FormatConverter c;
    ASSERT_TRUE(c.init(DeviceFormat{}, 960));
    const std::vector<float> tone = makeTone(960);
    ASSERT_EQ(c.convert(tone.data(), 960), 960u);
    std::vector<float> out(960 * 2);
    c.store(out.data(), 960);
    // Compared for exact equality: with the default format not even a rounding error is allowed.
    EXPECT_EQ(out, tone);
}

// Whatever the device's format, the tone keeps its pitch, its level and its sides.
TEST(FormatConverter, DeviceFormatsKeepPitchLevelAndChannels) {
    struct Case {
        const char* name;
        DeviceFormat format;
        int left, right;  // device channels carrying each side; -1 for none
        int mid;          // a mono device's channel, or -1
    };
    const Case cases[] = {
        {"44.1 kHz int16 stereo", {44100, 2, 0x3, SampleType::Int16, 2}, 0, 1, -1},
        {"96 kHz float stereo", {96000, 2, 0x3, SampleType::Float32, 4}, 0, 1, -1},
        {"48 kHz int24 packed", {48000, 2, 0x3, SampleType::Int24, 3}, 0, 1, -1},
        {"44.1 kHz int32 (24 valid)", {44100, 2, 0x3, SampleType::Int32, 4}, 0, 1, -1},
        {"48 kHz float 5.1", {48000, 6, 0x3F, SampleType::Float32, 4}, 0, 1, -1},
        {"48 kHz float stereo without a mask", {48000, 2, 0, SampleType::Float32, 4}, 0, 1, -1},
        {"16 kHz int16 mono", {16000, 1, 0x4, SampleType::Int16, 2}, -1, -1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FormatConverter c;
        ASSERT_TRUE(c.init(k.format, 960));
        uint32_t frames = 0;
        const std::vector<uint8_t> bytes = convertTone(c, 50, &frames);  // 1 s
        // The resampler holds back its filter's length at the start, never more.
        const double expected = 50 * 960.0 * k.format.rate / 48000.0;
        // At 44.1 kHz one second should give 44100 frames; 43659 to 44101 pass, the spare frame at
        // the top being for rounding.
        EXPECT_LE(frames, expected + 1);
        EXPECT_GE(frames, expected - 0.01 * k.format.rate);
        const size_t skip = k.format.rate / 20;  // past the resampler's settling
        for (int ch = 0; ch < k.format.channels; ++ch) {
            const std::vector<float> s = channel(bytes, k.format, ch);
            if (ch == k.left || ch == k.right) {
                EXPECT_NEAR(frequency(Channel(s, 1), skip, s.size(), k.format.rate), ch == k.left ? 440.0 : 660.0, 3.0)
                    << "channel " << ch;
                EXPECT_NEAR(peak(Channel(s, 1), skip, s.size()), 0.5, 0.01) << "channel " << ch;
            } else if (ch == k.mid) {
                // Both sides mixed at half level: two sines of amplitude 0.25, RMS 0.25.
                EXPECT_NEAR(rms(Channel(s, 1), skip, s.size()), 0.25, 0.005);
            } else {
                // Measured from the very first frame and against exact zero, so in the 5.1 case
                // nothing may leak into channels 2 to 5, even while the resampler settles.
                EXPECT_EQ(peak(Channel(s, 1), 0, s.size()), 0.0) << "channel " << ch << " should be silent";
            }
        }
    }
}

TEST(FormatConverter, IntegerSamplesClipInsteadOfWrapping) {
    FormatConverter c;
    const DeviceFormat f{48000, 2, 0x3, SampleType::Int16, 2};
    ASSERT_TRUE(c.init(f, 960));
    // Two stereo frames, beyond and exactly at full scale. Scaled by 32767, 1.7 is about 55703,
    // which would wrap to -9833 in 16 bits.
    const float loud[4] = {1.7f, -3.0f, 1.0f, -1.0f};
    ASSERT_EQ(c.convert(loud, 2), 2u);
    int16_t out[4];
    c.store(out, 2);
    EXPECT_EQ(out[0], 32767);
    // The negative limit is -32767, not -32768, so both signs share one scale.
    EXPECT_EQ(out[1], -32767);
    EXPECT_EQ(out[2], 32767);
    EXPECT_EQ(out[3], -32767);
}

TEST(FormatConverter, RefusesFormatsItCannotProduce) {
    const DeviceFormat bad[] = {
        {48000, 0, 0, SampleType::Float32, 4},  // no channels
        {48000, 2, 0x3, SampleType::Int16, 4},  // container does not fit the type
        {0, 2, 0x3, SampleType::Float32, 4},    // no rate
    };
    for (const DeviceFormat& f : bad) {
        FormatConverter c;
        EXPECT_FALSE(c.init(f, 960));
        const float frame[2] = {0.1f, 0.2f};
        // Convert must stay callable after a failed init; its zero tells the caller there is
        // nothing to store.
        EXPECT_EQ(c.convert(frame, 1), 0u) << "a refused converter produces nothing";
    }
}

}  // namespace
