// The sender's sources and converters: tone, raw PCM, rate conversion, encoder.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "support/tone_analysis.h"
#include "tools/send/buffer_source.h"
#include "tools/send/file_source.h"
#include "tools/send/opus_enc.h"
#include "tools/send/raw_pcm_source.h"
#include "tools/send/resampler.h"
#include "tools/send/tone_source.h"

namespace {

TEST(ToneSource, GivesTheToneAtItsLevelAndReadsInPiecesAsInOne) {
    ToneSource whole(1000, 0.5f);
    ToneSource pieces(1000, 0.5f);
    std::vector<float> a(96000 * 2), b(96000 * 2);
    ASSERT_EQ(whole.read(a.data(), 96000), 96000u);
    size_t at = 0;
    // The sizes add up to 96000 and run from a single frame to most of a second, so a phase that
    // restarted or rounded differently at a read boundary would break the exact comparison below.
    for (size_t n : {1u, 959u, 960u, 47080u, 47000u}) {
        ASSERT_EQ(pieces.read(b.data() + 2 * at, n), n);
        at += n;
    }
    EXPECT_EQ(a, b);
    EXPECT_NEAR(frequency(Channel(a), 0, 96000), 1000.0, 0.5);
    // A sine's RMS is its peak over the square root of 2, here 0.5 / 1.414 = 0.354; the 96000
    // frames hold 2000 whole periods, so no part period skews it.
    EXPECT_NEAR(rms(Channel(a), 0, 96000), 0.5 / std::sqrt(2.0), 1e-3);
    for (size_t i = 0; i < 96000; ++i) ASSERT_EQ(a[2 * i], a[2 * i + 1]);
}

// One second holds 440.25 periods, so a phase that began anew with each read would be a quarter
// period off in the second one.
TEST(ToneSource, AFractionalFrequencyStaysInPhaseAcrossSeconds) {
    ToneSource tone(440.25, 1.0f);
    std::vector<float> out(48000 * 2);
    for (int second = 0; second < 3; ++second) {
        ASSERT_EQ(tone.read(out.data(), 48000), 48000u);
        // 997 is prime and shares no factor with 48000, so the samples checked fall at varied
        // points of the wave.
        for (size_t i = 0; i < 48000; i += 997) {
            // Each read overwrites the buffer, so the expected value is taken from the frame
            // number counted from the start of the tone.
            const double n = second * 48000.0 + static_cast<double>(i);
            ASSERT_NEAR(out[2 * i], std::sin(2 * std::numbers::pi * 440.25 * n / 48000.0), 1e-5) << "frame " << n;
        }
    }
}

TEST(BufferSource, EndsOrLoops) {
    std::vector<float> pcm = {1, 1, 2, 2, 3, 3};
    float out[10];
    BufferSource once(pcm, false);
    // The buffer holds three stereo frames, so a read of 5 comes back short with 3 and the next
    // gives 0, which marks the end.
    EXPECT_EQ(once.read(out, 5), 3u);
    EXPECT_EQ(once.read(out, 5), 0u);
    BufferSource looped(pcm, true);
    // With looping the same read goes on past the third frame to the first two again, and the
    // count is the full 5.
    ASSERT_EQ(looped.read(out, 5), 5u);
    const float expect[10] = {1, 1, 2, 2, 3, 3, 1, 1, 2, 2};
    EXPECT_EQ(std::memcmp(out, expect, sizeof out), 0);
}

// The caller closes the stream, which also deletes the temporary file. The rewind is needed both
// to start at the first byte and because C asks for a repositioning between writing a stream and
// reading it.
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
    // Seven bytes hold three whole 2-byte mono frames, so a read of 5 gives 3 and the odd byte
    // yields nothing.
    ASSERT_EQ(mono.read(out, 5), 3u);
    // 16384 / 32768 = 0.5, and the one mono sample must appear on both output channels.
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1], 0.5f);
    EXPECT_FLOAT_EQ(out[2], -0.5f);
    EXPECT_FLOAT_EQ(out[3], -0.5f);
    // The test closes the stream itself while the source still exists, so the source must not
    // close it as well.
    std::fclose(f);

    const float f32[] = {0.25f, -0.75f, 1.0f, 0.0f};
    f = streamOf(f32, sizeof f32);
    RawPcmSource stereo(f, RawFormat::F32le, 2, 48000);
    ASSERT_EQ(stereo.read(out, 5), 2u);
    // Stereo floats at 48000 Hz need no conversion, so they are compared byte for byte.
    EXPECT_EQ(std::memcmp(out, f32, sizeof f32), 0);
    std::fclose(f);
}

TEST(Resampler, ConvertsAToneTo48kKeepingFrequencyLevelAndDuration) {
    // Covers a whole-number ratio up (8000, times 6), a fractional one (44100, 160 to 147) and one
    // down (96000, halved).
    for (const int rate : {8000, 44100, 96000}) {
        const size_t frames = static_cast<size_t>(rate);  // one second
        std::vector<float> in(frames * 2);
        for (size_t i = 0; i < frames; ++i) {
            in[2 * i] = in[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / rate));
        }
        std::vector<float> out;
        ASSERT_TRUE(resampleAll(in, 2, rate, 48000, out)) << rate;
        // The count is exact: it fails if the end of the converted audio is held back or if the
        // filter's delay adds frames.
        EXPECT_EQ(out.size() / 2, 48000u) << rate;
        // Leaves out 2400 frames (50 ms) at either end, where a conversion filter reaches beyond
        // the tone and the level is not yet steady.
        EXPECT_NEAR(frequency(Channel(out), 2400, 45600), 1000.0, 0.5) << rate;
        EXPECT_NEAR(rms(Channel(out), 2400, 45600), 0.5 / std::sqrt(2.0), 0.005) << rate;
    }
}

TEST(RawPcmSource, ConvertsAStreamAtAnotherRate) {
    std::vector<int16_t> s16(22050 * 2);
    for (size_t i = 0; i < 22050; ++i) {
        s16[2 * i] = s16[2 * i + 1] = static_cast<int16_t>(16384 * std::sin(2 * std::numbers::pi * 500.0 * i / 22050));
    }
    std::FILE* f = streamOf(s16.data(), s16.size() * 2);
    RawPcmSource src(f, RawFormat::S16le, 2, 22050);
    ASSERT_TRUE(src.ready());
    // Has room for 60000 frames, more than one second converts to, so a single read reaches the
    // end of the stream and its count is the total.
    std::vector<float> out(60000 * 2);
    const size_t got = src.read(out.data(), 60000);
    std::fclose(f);
    // 22050 frames at 22050 Hz last one second, about 48000 frames at the new rate; the streamed
    // conversion is allowed to be 50 frames off, unlike resampleAll() above.
    EXPECT_NEAR(static_cast<double>(got), 48000.0, 50.0);
    out.resize(got * 2);
    EXPECT_NEAR(frequency(Channel(out), 2400, 42400), 500.0, 0.5);
}

// Writes a tone file with libsndfile, the format and channel count as given.
std::string toneFile(const std::string& name, int format, int channels, int rate, double seconds) {
    const std::string path = ::testing::TempDir() + name;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    // A fatal ASSERT needs a function that returns void, so the failure is recorded above and the
    // path still goes back to the caller, whose open() then fails.
    if (!f) return path;
    const auto frames = static_cast<size_t>(rate * seconds);
    std::vector<float> pcm(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Channel 0 the tone, channel 1 its negative, further channels loud noise that must not play.
            const float v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / rate));
            pcm[i * channels + c] = c == 0 ? v : c == 1 ? -v : 0.9f;
        }
    }
    sf_writef_float(f, pcm.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
    return path;
}

TEST(FileSource, Reads24BitAndOtherFlavoursAsTheyPlayConvertingTo48kStereo) {
    struct Case {
        const char* name;
        int format;
        int channels;
        int rate;
    } const cases[] = {
        {"pcm24-mono-44k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 44100},
        {"pcm16-stereo-48k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000},
        {"pcm32-4ch-96k.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, 4, 96000},
        {"double-stereo-22k.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, 22050},
        {"pcm24-stereo-48k.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = toneFile(c.name, c.format, c.channels, c.rate, 1.0);
        FileSource src;
        std::string error;
        ASSERT_TRUE(src.open(path, false, error)) << error;
        std::vector<float> out;
        std::vector<float> packet(960 * 2);
        size_t got = 0;
        // Reads packet by packet until a read gives 0, the end of a file that does not loop. The
        // last packet may be short, so just its 2 * got samples are kept.
        while ((got = src.read(packet.data(), 960)) > 0)
            out.insert(out.end(), packet.begin(), packet.begin() + 2 * got);
        std::remove(path.c_str());
        EXPECT_EQ(out.size() / 2, 48000u) << "one second stays one second";
        EXPECT_NEAR(frequency(Channel(out), 2400, 42400), 1000.0, 0.5);
        EXPECT_NEAR(rms(Channel(out), 2400, 42400), 0.5 / std::sqrt(2.0), 0.005);
        // Frame 10000 is 16 frames into a 48-frame period, a third of the way, where the tone is
        // about 0.433. That is far enough from zero for a swapped sign, a copied first channel or
        // the 0.9 of the further channels to show.
        const float right = out[2 * 10000 + 1];
        EXPECT_NEAR(right, c.channels == 1 ? out[2 * 10000] : -out[2 * 10000], 1e-4f)
            << "mono on both, else the second";
    }
}

TEST(FileSource, LoopsWithoutAGapAndRefusesWhatIsNoAudio) {
    const std::string path = toneFile("loop.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, 0.1);
    FileSource src;
    std::string error;
    ASSERT_TRUE(src.open(path, true, error)) << error;
    std::vector<float> out(48000 * 2);
    // The file holds 0.1 s, 4800 frames, so this one read must go round it ten times.
    EXPECT_EQ(src.read(out.data(), 48000), 48000u) << "a looped file never ends";
    // Frame 4800 must equal frame 0, frame 4801 frame 1 and so on; a silent or dropped frame at
    // the seam would shift what follows.
    for (size_t i = 0; i < 48000; ++i) {
        ASSERT_NEAR(out[2 * i], out[2 * (i % 4800)], 1e-6f) << "frame " << i;
    }
    std::remove(path.c_str());

    // The name ends in .wav although the content is text, so the refusal must come from the
    // content.
    const std::string text = ::testing::TempDir() + "not-audio.wav";
    std::FILE* f = std::fopen(text.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("hello, this is text\n", f);
    std::fclose(f);
    FileSource bad;
    EXPECT_FALSE(bad.open(text, false, error));
    // The error has to name the path and go on after the colon; the wording of the reason itself
    // is left open.
    EXPECT_NE(error.find("cannot open " + text + ": "), std::string::npos) << error;
    std::remove(text.c_str());
    FileSource missing;
    EXPECT_FALSE(missing.open("/nonexistent/x.wav", false, error));
    EXPECT_NE(error.find("cannot open /nonexistent/x.wav"), std::string::npos) << error;
}

TEST(OpusEnc, MakesPacketsNearTheBitrate) {
    OpusEnc enc;
    ASSERT_TRUE(enc.init(64000, 10));
    ToneSource tone(440, 0.5f);
    std::vector<float> pcm(960 * 2);
    std::vector<uint8_t> packet;
    size_t bytes = 0;
    // 50 packets of 960 frames make 48000 frames, so the bytes summed here are those of one
    // second.
    for (int i = 0; i < 50; ++i) {
        tone.read(pcm.data(), 960);
        ASSERT_GT(enc.encode(pcm.data(), packet), 0);
        bytes += packet.size();
    }
    // The margin lets the sum lie between 6000 and 10000 bytes, an average of 120 to 200 a packet,
    // since packet sizes may vary.
    EXPECT_NEAR(static_cast<double>(bytes) * 8, 64000.0, 16000.0);  // one second of audio
    OpusEnc closed;
    // An encoder without init() must answer -1 rather than encode.
    EXPECT_EQ(closed.encode(pcm.data(), packet), -1);
}

}  // namespace
