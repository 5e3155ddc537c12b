#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/send/audio_source.h"
#include "tools/send/resampler.h"

struct sf_private_tag;

// An audio file read as it plays, through libsndfile: every WAV flavour (8 to
// 32-bit integer, float, double, extensible), and FLAC, Ogg and the other formats
// the library was built with. Any rate is converted to 48 kHz; mono goes to both
// channels, and of more than two channels the first two (front left and right) play.
class FileSource : public AudioSource {
public:
    FileSource() = default;
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // Opens `path`; false with a message in `error` for a file that cannot be read
    // or holds no audio. `loop` starts it again at its end, without a gap.
    [[nodiscard]] bool open(const std::string& path, bool loop, std::string& error);
    size_t read(float* out, size_t frames) override;

    int fileRate() const { return rate_; }
    int fileChannels() const { return channels_; }

private:
    // Reads one chunk of the file and converts it into pending_; false at the end.
    bool fill();

    sf_private_tag* file_ = nullptr;
    int channels_ = 0;
    int rate_ = 0;
    bool loop_ = false;
    bool ended_ = false;
    Resampler resampler_;
    std::vector<float> chunk_;    // the file's frames, all its channels
    std::vector<float> pending_;  // converted stereo 48 kHz frames not yet handed out
    size_t pendingPos_ = 0;       // in samples
    uint64_t inFrames_ = 0;       // read from the file
    uint64_t outFrames_ = 0;      // produced by the conversion
};
