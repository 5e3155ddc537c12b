// The sender's sources and converters: tone, raw PCM, rate conversion, encoder.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/send/buffer_source.h"
#include "tools/send/opus_enc.h"
#include "tools/send/raw_pcm_source.h"
#include "tools/send/resampler.h"
#include "tools/send/tone_source.h"

namespace {

// Frequency of channel 0 from its upward zero crossings.
double frequency(const std::vector<float>& st, size_t from, size_t frames, double rate = 48000) {
    int crossings = 0;
    size_t first = 0;
    size_t last = 0;
    for (size_t i = from + 1; i < from + frames; ++i) {
        if (st[2 * (i - 1)] < 0 && st[2 * i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    return crossings > 1 ? (crossings - 1) * rate / static_cast<double>(last - first) : 0;
}

double rms(const std::vector<float>& st, size_t from, size_t frames) {
    double sum = 0;
    for (size_t i = from; i < from + frames; ++i) sum += double{st[2 * i]} * st[2 * i];
    return std::sqrt(sum / static_cast<double>(frames));
}

TEST(ToneSource, GivesTheToneAtItsLevelAndReadsInPiecesAsInOne) {
    ToneSource whole(1000, 0.5f);
    ToneSource pieces(1000, 0.5f);
    std::vector<float> a(96000 * 2), b(96000 * 2);
    ASSERT_EQ(whole.read(a.data(), 96000), 96000u);
    size_t at = 0;
    for (size_t n : {1u, 959u, 960u, 47080u, 47000u}) {
        ASSERT_EQ(pieces.read(b.data() + 2 * at, n), n);
        at += n;
    }
    EXPECT_EQ(a, b);
    EXPECT_NEAR(frequency(a, 0, 96000), 1000.0, 0.5);
    EXPECT_NEAR(rms(a, 0, 96000), 0.5 / std::sqrt(2.0), 1e-3);
    for (size_t i = 0; i < 96000; ++i) ASSERT_EQ(a[2 * i], a[2 * i + 1]);
}

TEST(ToneSource, AFractionalFrequencyStaysInPhaseAcrossSeconds) {
    ToneSource tone(440.25, 1.0f);
    std::vector<float> out(48000 * 2);
    for (int second = 0; second < 3; ++second) {
        ASSERT_EQ(tone.read(out.data(), 48000), 48000u);
        for (size_t i = 0; i < 48000; i += 997) {
            const double n = second * 48000.0 + static_cast<double>(i);
            ASSERT_NEAR(out[2 * i], std::sin(2 * M_PI * 440.25 * n / 48000.0), 1e-5) << "frame " << n;
        }
    }
}

TEST(BufferSource, EndsOrLoops) {
    std::vector<float> pcm = {1, 1, 2, 2, 3, 3};
    float out[10];
    BufferSource once(pcm, false);
    EXPECT_EQ(once.read(out, 5), 3u);
    EXPECT_EQ(once.read(out, 5), 0u);
    BufferSource looped(pcm, true);
    ASSERT_EQ(looped.read(out, 5), 5u);
    const float expect[10] = {1, 1, 2, 2, 3, 3, 1, 1, 2, 2};
    EXPECT_EQ(std::memcmp(out, expect, sizeof out), 0);
}

std::FILE* streamOf(const void* bytes, size_t size) {
    std::FILE* f = std::tmpfile();
    std::fwrite(bytes, 1, size, f);
    std::rewind(f);
    return f;
}

TEST(RawPcmSource, ConvertsS16MonoAndF32StereoAndDropsAPartialLastFrame) {
    const int16_t s16[] = {16384, -16384, 32767};
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(s16), reinterpret_cast<const uint8_t*>(s16) + 6);
    bytes.push_back(0x01);  // half a frame
    std::FILE* f = streamOf(bytes.data(), bytes.size());
    RawPcmSource mono(f, RawFormat::S16le, 1, 48000);
    float out[10] = {};
    ASSERT_EQ(mono.read(out, 5), 3u);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1], 0.5f);
    EXPECT_FLOAT_EQ(out[2], -0.5f);
    EXPECT_FLOAT_EQ(out[3], -0.5f);
    std::fclose(f);

    const float f32[] = {0.25f, -0.75f, 1.0f, 0.0f};
    f = streamOf(f32, sizeof f32);
    RawPcmSource stereo(f, RawFormat::F32le, 2, 48000);
    ASSERT_EQ(stereo.read(out, 5), 2u);
    EXPECT_EQ(std::memcmp(out, f32, sizeof f32), 0);
    std::fclose(f);
}

TEST(Resampler, ConvertsAToneTo48kKeepingFrequencyLevelAndDuration) {
    for (const int rate : {8000, 44100, 96000}) {
        const size_t frames = static_cast<size_t>(rate);  // one second
        std::vector<float> in(frames * 2);
        for (size_t i = 0; i < frames; ++i) {
            in[2 * i] = in[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / rate));
        }
        std::vector<float> out;
        ASSERT_TRUE(resampleAll(in, 2, rate, 48000, out)) << rate;
        EXPECT_EQ(out.size() / 2, 48000u) << rate;
        EXPECT_NEAR(frequency(out, 2400, 43200), 1000.0, 0.5) << rate;
        EXPECT_NEAR(rms(out, 2400, 43200), 0.5 / std::sqrt(2.0), 0.005) << rate;
    }
}

TEST(RawPcmSource, ConvertsAStreamAtAnotherRate) {
    std::vector<int16_t> s16(22050 * 2);
    for (size_t i = 0; i < 22050; ++i) {
        s16[2 * i] = s16[2 * i + 1] = static_cast<int16_t>(16384 * std::sin(2 * M_PI * 500.0 * i / 22050));
    }
    std::FILE* f = streamOf(s16.data(), s16.size() * 2);
    RawPcmSource src(f, RawFormat::S16le, 2, 22050);
    ASSERT_TRUE(src.ready());
    std::vector<float> out(60000 * 2);
    const size_t got = src.read(out.data(), 60000);
    std::fclose(f);
    EXPECT_NEAR(static_cast<double>(got), 48000.0, 50.0);
    out.resize(got * 2);
    EXPECT_NEAR(frequency(out, 2400, 40000), 500.0, 0.5);
}

TEST(OpusEnc, MakesPacketsNearTheBitrate) {
    OpusEnc enc;
    ASSERT_TRUE(enc.init(64000, 10));
    ToneSource tone(440, 0.5f);
    std::vector<float> pcm(960 * 2);
    std::vector<uint8_t> packet;
    size_t bytes = 0;
    for (int i = 0; i < 50; ++i) {
        tone.read(pcm.data(), 960);
        ASSERT_GT(enc.encode(pcm.data(), packet), 0);
        bytes += packet.size();
    }
    EXPECT_NEAR(static_cast<double>(bytes) * 8, 64000.0, 16000.0);  // one second of audio
    OpusEnc closed;
    EXPECT_EQ(closed.encode(pcm.data(), packet), -1);
}

}  // namespace
