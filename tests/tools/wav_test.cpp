/*
 * Checks WavReader against WAV files assembled in memory and against one written by WavWriter. The
 * small helpers append fields to a byte vector, wav() joins them into a whole file, and most tests
 * pass that straight to WavReader::parse without touching the disk. Since wav() takes any format,
 * channel count and rate, the same builder also makes the files that must be refused.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/wav_reader.h"
#include "tools/common/wav_writer.h"

namespace {

// Stores the low byte first, as RIFF does, and drops everything above 16 bits: 0x12345 becomes the
// bytes 45 23.
void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
// Reads exactly four characters, so t must have that many; "fmt " needs its trailing space.
void tag(std::vector<uint8_t>& b, const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
}
void bytes(std::vector<uint8_t>& b, std::initializer_list<uint8_t> list) {
    for (uint8_t v : list) b.push_back(v);
}

// A WAV file built by hand: fmt with `tag`, optional extra chunk before data.
std::vector<uint8_t> wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                         const std::vector<uint8_t>& data, bool extensible = false, bool oddChunkFirst = false) {
    std::vector<uint8_t> b;
    tag(b, "RIFF");
    put32(b, 0);  // readers must not depend on the RIFF length
    tag(b, "WAVE");
    if (oddChunkFirst) {
        tag(b, "LIST");
        put32(b, 3);
        bytes(b, {'a', 'b', 'c', 0});  // odd length, one pad byte
    }
    tag(b, "fmt ");
    // 40 is the 16 basic bytes, a 2-byte extension size and the 22 bytes it announces: 2 for the
    // bits, 4 for the next field and 16 for the GUID.
    put32(b, extensible ? 40 : 16);
    put16(b, extensible ? 0xFFFE : format);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * bits / 8);
    put16(b, static_cast<uint16_t>(channels * bits / 8));
    put16(b, bits);
    if (extensible) {
        put16(b, 22);
        put16(b, bits);
        put32(b, channels == 2 ? 3 : 4);
        put16(b, format);  // the sub-format GUID starts with the format tag
        bytes(b, {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    }
    tag(b, "data");
    put32(b, static_cast<uint32_t>(data.size()));
    for (uint8_t v : data) b.push_back(v);
    return b;
}

std::vector<uint8_t> int16Samples(const std::vector<int16_t>& s) {
    std::vector<uint8_t> b;
    for (int16_t v : s) put16(b, static_cast<uint16_t>(v));
    return b;
}

// Four samples in two channels make two frames. Division by 32768 turns 16384 into exactly 0.5 but
// 32767 into about 0.99997, so the last check needs a tolerance.
TEST(WavReader, ReadsInt16MonoAndStereoIncludingExtensibleAndPaddedChunks) {
    const std::vector<int16_t> s = {0, 16384, -32768, 32767};
    for (const bool extensible : {false, true}) {
        for (const bool odd : {false, true}) {
            WavAudio a;
            std::string error;
            ASSERT_TRUE(WavReader::parse(wav(1, 2, 44100, 16, int16Samples(s), extensible, odd), a, error)) << error;
            EXPECT_EQ(a.channels, 2);
            EXPECT_EQ(a.rate, 44100);
            ASSERT_EQ(a.frames(), 2u);
            EXPECT_FLOAT_EQ(a.samples[0], 0.0f);
            EXPECT_FLOAT_EQ(a.samples[1], 0.5f);
            EXPECT_FLOAT_EQ(a.samples[2], -1.0f);
            EXPECT_NEAR(a.samples[3], 1.0f, 1e-4);
        }
    }
}

// Samples are stored as 32-bit floats, so exact equality is expected. The reader accepts only a
// RIFF header, so this also relies on the writer turning a small RF64 file into a plain WAV file.
TEST(WavReader, ReadsWhatWavWriterWrote) {
    const std::string path = ::testing::TempDir() + "wrenvox-wav-roundtrip.wav";
    std::vector<float> frames;
    for (int i = 0; i < 1000; ++i) frames.insert(frames.end(), {i / 1000.0f, -i / 1000.0f});
    {
        WavWriter w;
        ASSERT_TRUE(w.open(path, 2, 48000));
        ASSERT_TRUE(w.write(frames.data(), 400));
        ASSERT_TRUE(w.flush());
        // The pointer counts floats while write() counts frames: the 400 stereo frames already
        // written are 800 floats.
        ASSERT_TRUE(w.write(frames.data() + 800, 600));
        EXPECT_TRUE(w.close());
        EXPECT_TRUE(w.close());  // safe twice
    }
    WavAudio a;
    std::string error;
    ASSERT_TRUE(WavReader::load(path, a, error)) << error;
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.rate, 48000);
    EXPECT_EQ(a.samples, frames);
    std::remove(path.c_str());
}

TEST(WavReader, ATruncatedDataChunkIsReadAsFarAsItGoes) {
    std::vector<uint8_t> b = wav(1, 1, 48000, 16, int16Samples({1, 2, 3, 4}));
    // The chunk header still announces 8 bytes but 5 remain, enough for two whole 2-byte samples.
    b.resize(b.size() - 3);  // the last sample and a half are gone
    WavAudio a;
    std::string error;
    ASSERT_TRUE(WavReader::parse(b, a, error)) << error;
    EXPECT_EQ(a.frames(), 2u);
}

TEST(WavReader, RefusesWhatItCannotPlayWithAReason) {
    // Twelve zero bytes; their content does not matter, as these formats are refused before a
    // sample is read.
    const std::vector<uint8_t> four(12, 0);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    std::vector<uint8_t> noData = wav(1, 2, 48000, 16, {});
    // An empty data chunk is just its 8-byte header, so this cut removes it whole and leaves the
    // format chunk last.
    noData.resize(noData.size() - 8);
    const Case cases[] = {
        {"not RIFF", std::vector<uint8_t>(64, 'x'), "not a WAV file"},
        {"24-bit", wav(1, 2, 48000, 24, four), "not supported"},
        {"16-bit float tag", wav(3, 2, 48000, 16, four), "not supported"},
        {"three channels", wav(1, 3, 48000, 16, four), "3 channels"},
        {"rate 0", wav(1, 2, 0, 16, four), "out of range"},
        {"no data chunk", noData, "no data chunk"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after one fails.
    for (const Case& c : cases) {
        WavAudio a;
        std::string error;
        EXPECT_FALSE(WavReader::parse(c.bytes, a, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
    WavAudio a;
    std::string error;
    EXPECT_FALSE(WavReader::load("/nonexistent/dir/x.wav", a, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

}  // namespace
