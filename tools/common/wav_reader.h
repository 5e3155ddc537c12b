#pragma once

// Reads a whole WAV file into memory as interleaved float frames: 16-bit integer
// or 32-bit float samples, one or two channels, any rate (WAVE_FORMAT_PCM,
// WAVE_FORMAT_IEEE_FLOAT or WAVE_FORMAT_EXTENSIBLE carrying either). The tests
// check recordings with it, byte by byte; the sender reads its files through
// libsndfile (FileSource), which takes every flavour and streams.

#include <cstdint>
#include <string>
#include <vector>

struct WavAudio {
    int channels = 0;
    int rate = 0;
    std::vector<float> samples;  // interleaved, channels per frame, in [-1, 1] for integer input

    size_t frames() const { return channels ? samples.size() / static_cast<size_t>(channels) : 0; }
};

class WavReader {
public:
    // Parses the file's bytes. False with a message in `error` for anything that
    // is not a WAV file of a supported format; a data chunk cut short by the end of
    // the file is read as far as it goes (recorders killed mid-write leave those).
    [[nodiscard]] static bool parse(const std::vector<uint8_t>& bytes, WavAudio& out, std::string& error);
    // Reads and parses the file at `path`.
    [[nodiscard]] static bool load(const std::string& path, WavAudio& out, std::string& error);
};
