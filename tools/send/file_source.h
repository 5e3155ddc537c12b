#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/send/chunked_source.h"
#include "tools/send/resampler.h"

struct sf_private_tag;

// An audio file read as it plays, through libsndfile: every WAV flavour (8 to
// 32-bit integer, float, double, extensible), and FLAC, Ogg and the other formats
// the library was built with. Any rate is converted to 48 kHz; mono goes to both
// channels, and of more than two channels the first two (front left and right) play.
class FileSource : public ChunkedSource {
public:
    FileSource() = default;
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // Opens `path`; false with a message in `error` for a file that cannot be read
    // or holds no audio. `loop` starts it again at its end, without a gap.
    [[nodiscard]] bool open(const std::string& path, bool loop, std::string& error);

    int fileRate() const { return rate_; }
    int fileChannels() const { return channels_; }

private:
    bool fill() override;

    sf_private_tag* file_ = nullptr;
    int channels_ = 0;
    int rate_ = 0;
    bool loop_ = false;
    bool ended_ = false;
    Resampler resampler_;
    std::vector<float> chunk_;  // the file's frames, all its channels
    uint64_t inFrames_ = 0;     // read from the file
    uint64_t outFrames_ = 0;    // produced by the conversion
};
