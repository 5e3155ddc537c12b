#pragma once

// Measures of a test tone in recorded or converted audio: its pitch from the
// rising zero crossings, its level as RMS and peak. Frames are counted in one
// channel of interleaved samples; ranges are [from, to), clipped to the audio.

#include <cstddef>
#include <vector>

// One channel of interleaved samples (channels = 1 for mono, or to take every
// sample of an interleaved buffer alike).
class Channel {
public:
    Channel(const std::vector<float>& samples, int channels = 2, int index = 0)
        : samples_(&samples), channels_(static_cast<size_t>(channels)), index_(static_cast<size_t>(index)) {}
    size_t frames() const { return samples_->size() / channels_; }
    float operator[](size_t frame) const { return (*samples_)[frame * channels_ + index_]; }

private:
    const std::vector<float>* samples_;
    size_t channels_;
    size_t index_;
};

// The frames where the signal rises through zero (the one before below it, this one not).
std::vector<size_t> risingZeroCrossings(Channel c, size_t from, size_t to);
// The pitch from the first to the last rising crossing; 0 with fewer than two.
double frequency(Channel c, size_t from, size_t to, double rate = 48000);
double rms(Channel c, size_t from, size_t to);
double peak(Channel c, size_t from, size_t to);
