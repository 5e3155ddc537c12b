#pragma once

// Writes a 32-bit float WAV file (WAVE_FORMAT_IEEE_FLOAT, RF64 past 4 GiB) as
// frames arrive, through libsndfile. The header's lengths are filled in by close(),
// and brought up to date by flush().

#include <cstdint>
#include <string>

struct sf_private_tag;

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter() { close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (or truncates) the file and writes a header for `channels` at `rate`.
    [[nodiscard]] bool open(const std::string& path, int channels, int rate);
    // Appends interleaved frames; false on a write error (the disk is full).
    [[nodiscard]] bool write(const float* frames, size_t count);
    // Rewrites the header's lengths for what is written so far; false on error.
    [[nodiscard]] bool flush();
    // Finishes the header and closes; false when that failed. Safe twice.
    bool close();

    uint64_t frames() const { return frames_; }

private:
    sf_private_tag* file_ = nullptr;
    int channels_ = 0;
    int rate_ = 0;
    uint64_t frames_ = 0;
    bool failed_ = false;
};
