#include "tools/send/file_source.h"

#include <sndfile.h>

#include <algorithm>

FileSource::~FileSource() {
    if (file_) sf_close(file_);
}

bool FileSource::open(const std::string& path, bool loop, std::string& error) {
    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (!file_) {
        std::string why = sf_strerror(nullptr);
        while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
        error = "cannot open " + path + ": " + why;
        return false;
    }
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0) {
        error = path + ": the file holds no audio";
        return false;
    }
    channels_ = info.channels;
    rate_ = info.samplerate;
    loop_ = loop && info.seekable;
    // Integer samples come scaled to [-1, 1); a float file's full scale stays as it is.
    sf_command(file_, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    if (rate_ != 48000 && !resampler_.open(2, rate_, 48000)) {
        error = path + ": no sample-rate converter from " + std::to_string(rate_) + " Hz";
        return false;
    }
    return true;
}

bool FileSource::fill() {
    if (ended_ || !file_) return false;
    // 20 ms of the file per read: a file is read as it plays, never whole.
    const size_t want = static_cast<size_t>(std::max(rate_ / 50, 1));
    chunk_.resize(want * static_cast<size_t>(channels_));
    sf_count_t got = sf_readf_float(file_, chunk_.data(), static_cast<sf_count_t>(want));
    if (got <= 0 && loop_ && sf_seek(file_, 0, SEEK_SET) == 0) {
        got = sf_readf_float(file_, chunk_.data(), static_cast<sf_count_t>(want));
    }
    if (got <= 0) ended_ = true;
    const size_t frames = got > 0 ? static_cast<size_t>(got) : 0;
    // The converter takes no null input, also not for the flush at the end.
    float silence[2] = {0, 0};
    std::vector<float> stereo(frames * 2);
    for (size_t f = 0; f < frames; ++f) {
        const float* in = chunk_.data() + f * static_cast<size_t>(channels_);
        stereo[2 * f] = in[0];
        stereo[2 * f + 1] = channels_ == 1 ? in[0] : in[1];
    }
    dropConsumed();
    const size_t before = pending_.size();
    if (rate_ == 48000) {
        pending_.insert(pending_.end(), stereo.begin(), stereo.end());
    } else if (!resampler_.process(frames ? stereo.data() : silence, frames, ended_, pending_)) {
        ended_ = true;
    }
    inFrames_ += frames;
    outFrames_ += (pending_.size() - before) / 2;
    if (ended_) {
        // The converter's flush gives a few frames more or fewer than the exact
        // length; the file keeps its duration (3 s at 44.1 kHz: 144000 frames).
        const uint64_t exact = (inFrames_ * 48000 + static_cast<uint64_t>(rate_) / 2) / static_cast<uint64_t>(rate_);
        if (outFrames_ > exact) {
            const size_t extra = static_cast<size_t>(std::min<uint64_t>(outFrames_ - exact, pending_.size() / 2));
            pending_.resize(pending_.size() - 2 * extra);
        } else {
            pending_.resize(pending_.size() + 2 * static_cast<size_t>(exact - outFrames_), 0.0f);
        }
    }
    return pending_.size() > 0;
}
