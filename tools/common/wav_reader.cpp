/*
 * Decodes a WAV file held in memory into interleaved floats. parse() walks the chunks from byte
 * 12, remembers the fields of the format chunk, skips chunks it does not know and finishes at the
 * first data chunk, where those fields are checked. The output is filled only after these checks,
 * so a failed parse leaves it untouched. load() reads the whole file, hands it to parse() and puts
 * the path in front of any message.
 */
#include "tools/common/wav_reader.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before the shift; as a promoted int, a high top byte would run
// into the sign bit.
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

bool WavReader::parse(const std::vector<uint8_t>& bytes, WavAudio& out, std::string& error) {
    const size_t size = bytes.size();
    const uint8_t* b = bytes.data();
    if (size < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) {
        error = "not a WAV file (no RIFF/WAVE header)";
        return false;
    }
    uint16_t format = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    bool haveFormat = false;
    size_t pos = 12;
    // A full 8-byte chunk header must remain, which also keeps the subtraction for the available
    // bytes from going below zero.
    while (pos + 8 <= size) {
        const uint8_t* chunk = b + pos;
        const uint32_t length = le32(chunk + 4);
        const size_t body = pos + 8;
        const size_t available = size - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16 || available < 16) {
                error = "WAV format chunk is too short";
                return false;
            }
            format = le16(b + body);
            channels = le16(b + body + 2);
            rate = le32(b + body + 4);
            bits = le16(b + body + 14);
            if (format == kFormatExtensible) {
                if (length < 40 || available < 40) {
                    error = "WAV extensible format chunk is too short";
                    return false;
                }
                format = le16(b + body + 24);  // first two bytes of the sub-format GUID
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) {
                error = "WAV data chunk comes before its format chunk";
                return false;
            }
            if (channels != 1 && channels != 2) {
                error = "WAV file has " + std::to_string(channels) + " channels; only mono and stereo are supported";
                return false;
            }
            if (rate < 1000 || rate > 384000) {
                error = "WAV sample rate " + std::to_string(rate) + " Hz is out of range";
                return false;
            }
            // For an extensible file, format already holds the sub-format tag here, so both kinds
            // of header pass the same test.
            const bool int16 = format == kFormatPcm && bits == 16;
            const bool float32 = format == kFormatFloat && bits == 32;
            if (!int16 && !float32) {
                error = "WAV sample format (tag " + std::to_string(format) + ", " + std::to_string(bits) +
                        " bits) is not supported; use 16-bit integer or 32-bit float";
                return false;
            }
            const size_t frameBytes = size_t{channels} * (int16 ? 2 : 4);
            // The shorter of the announced and the present length counts, and an incomplete last
            // frame is dropped: 10 bytes of 16-bit stereo give 10 / 4 = 2 frames.
            const size_t dataBytes = length < available ? length : available;
            const size_t frames = dataBytes / frameBytes;
            out.channels = channels;
            out.rate = static_cast<int>(rate);
            out.samples.resize(frames * channels);
            const uint8_t* p = b + body;
            for (size_t i = 0; i < out.samples.size(); ++i) {
                if (int16) {
                    // The cast to int16_t restores the sign: 0x8000 becomes -32768 and so -1.0,
                    // while 0x7FFF stays just below 1.0.
                    out.samples[i] = static_cast<float>(static_cast<int16_t>(le16(p + 2 * i))) / 32768.0f;
                } else {
                    // Float samples are copied bit for bit, so values beyond full scale and NaN
                    // reach the caller unchanged.
                    const uint32_t bitsOf = le32(p + 4 * i);
                    std::memcpy(&out.samples[i], &bitsOf, sizeof(float));
                }
            }
            return true;
        }
        // Chunks are padded to an even length.
        const size_t next = body + size_t{length} + (length & 1u);
        // Where size_t has 32 bits, a huge length can wrap the sum; without this check the walk
        // could go backwards and repeat forever.
        if (next <= pos) break;
        pos = next;
    }
    error = haveFormat ? "WAV file has no data chunk" : "WAV file has no format chunk";
    return false;
}

bool WavReader::load(const std::string& path, WavAudio& out, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    // fread returns 0 at the end of the file and on an error alike, so the stream is asked which
    // it was before it is closed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        error = "cannot read " + path;
        return false;
    }
    if (!parse(bytes, out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}
