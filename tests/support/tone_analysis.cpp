/*
 * Measures the pitch and level of one channel over a range of frames. The pitch rests on the
 * crossing list, and the range's end is clipped before a sample is read, so an end past the audio
 * does no harm.
 */
#include "support/tone_analysis.h"

#include <algorithm>
#include <cmath>

std::vector<size_t> risingZeroCrossings(Channel c, size_t from, size_t to) {
    std::vector<size_t> at;
    to = std::min(to, c.frames());
    for (size_t i = from + 1; i < to; ++i) {
        if (c[i - 1] < 0 && c[i] >= 0) at.push_back(i);
    }
    return at;
}

double frequency(Channel c, size_t from, size_t to, double rate) {
    const std::vector<size_t> up = risingZeroCrossings(c, from, to);
    if (up.size() < 2) return 0;
    // N crossings bound N - 1 periods: 3 crossings spanning 96 frames at 48000 Hz give 2 * 48000 /
    // 96 = 1000 Hz.
    return static_cast<double>(up.size() - 1) * rate / static_cast<double>(up.back() - up.front());
}

double rms(Channel c, size_t from, size_t to) {
    to = std::min(to, c.frames());
    if (to <= from) return 0;
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double{c[i]} * c[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

double peak(Channel c, size_t from, size_t to) {
    to = std::min(to, c.frames());
    double p = 0;
    for (size_t i = from; i < to; ++i) p = std::max(p, std::fabs(double{c[i]}));
    return p;
}
