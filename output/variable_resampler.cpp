#include "output/variable_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "output/resampler_kernel.h"

namespace {

constexpr double kMinRatio = 0.9;
constexpr double kMaxRatio = 1.1;
constexpr int kHalf = VariableResampler::kTaps / 2;
constexpr int kTaps = VariableResampler::kTaps;
// The output's place in the history is fixed point: whole frames above 32 bits of
// fraction, whose top bits pick the table's phase and the rest interpolate.
constexpr double kOne = 4294967296.0;
constexpr int kPhaseShift = 24;
static_assert(VariableResampler::kPhases == 1 << (32 - kPhaseShift), "the fraction's top bits pick the phase");
static_assert(kTaps == resampler_kernel::kTaps, "the kernel is built for the filter's taps");
constexpr double kPi = 3.14159265358979323846;
// Kaiser window shape: about 80 dB of stopband. With 24 taps the transition runs
// from about 19 to 29 kHz, so what the Opus stream carries (up to 20 kHz) passes
// and the images that would fold back into it are stopped.
constexpr double kBeta = 8.0;

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-12) break;
    }
    return sum;
}

// Coefficient for an input frame at distance x (in frames) from the output's place.
double kernel(double x) {
    const double r = x / kHalf;
    if (std::fabs(r) >= 1.0) return 0.0;
    const double sinc = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
    return sinc * besselI0(kBeta * std::sqrt(1.0 - r * r)) / besselI0(kBeta);
}

}  // namespace

bool VariableResampler::init(uint32_t maxFrames) {
    close();
    if (maxFrames == 0) return false;
    maxFrames_ = maxFrames;
    // Phase p's taps are for an output at fraction p / kPhases past input frame n;
    // tap k weighs input frame n - kHalf + 1 + k. Each phase is scaled to unit gain,
    // so a steady level does not ripple as the fraction moves. Each phase's row is
    // followed by its difference to the next phase's, which the fraction scales.
    std::vector<double> taps(static_cast<size_t>(kPhases + 1) * kTaps);
    for (int p = 0; p <= kPhases; ++p) {
        const double frac = double(p) / kPhases;
        double* row = &taps[static_cast<size_t>(p) * kTaps];
        double sum = 0;
        for (int k = 0; k < kTaps; ++k) {
            row[k] = kernel(frac + kHalf - 1 - k);
            sum += row[k];
        }
        for (int k = 0; k < kTaps; ++k) row[k] /= sum;
    }
    table_.assign(static_cast<size_t>(kPhases) * 2 * kTaps, 0.0f);
    for (int p = 0; p < kPhases; ++p) {
        const double* now = &taps[static_cast<size_t>(p) * kTaps];
        const double* next = now + kTaps;
        float* row = &table_[static_cast<size_t>(p) * 2 * kTaps];
        for (int k = 0; k < kTaps; ++k) {
            row[k] = static_cast<float>(now[k]);
            row[kTaps + k] = static_cast<float>(next[k] - now[k]);
        }
    }
    left_.assign(static_cast<size_t>(maxFrames) + kTaps + 1, 0.0f);
    right_.assign(left_.size(), 0.0f);
    // A block at the highest ratio plus the frames the filter held back.
    out_.assign((static_cast<size_t>((maxFrames + kTaps) * kMaxRatio) + 2) * 2, 0.0f);
    reset();
    return true;
}

uint32_t VariableResampler::process(const float* frames, uint32_t count, double ratio) {
    if (maxFrames_ == 0) return 0;
    count = std::min(count, maxFrames_);
    resampler_kernel::split(frames, count, &left_[held_], &right_[held_]);
    held_ += count;

    const double target = 1.0 / std::clamp(ratio, kMinRatio, kMaxRatio);
    if (step_ == 0) step_ = target;
    // Glide to the new step over the outputs this block is expected to give (taken
    // at the glide's mean step, so that the glide ends with the block).
    const double expected = std::max(1.0, (held_ - kHalf - double(position_) / kOne) / (0.5 * (step_ + target)));
    const double glide = (target - step_) / expected;

    const size_t capacity = out_.size() / 2;
    size_t produced = 0;
    uint64_t pos = position_;
    int64_t step = static_cast<int64_t>(step_ * kOne);
    const int64_t last = static_cast<int64_t>(target * kOne);
    const int64_t inc = static_cast<int64_t>(glide * kOne);
    const uint64_t end = static_cast<uint64_t>(held_ - kHalf) << 32;
    float* out = out_.data();
    if (inc == 0 && step == int64_t{1} << 32 && (pos & 0xFFFFFFFFu) == 0) {
        // A ratio of exactly 1 on a whole frame, as a stream starts before the
        // steering: the filter's centre tap is then 1 and the others 0, so its
        // output is the input, kHalf - 1 frames late.
        const auto n = static_cast<uint32_t>(pos >> 32);
        const auto whole = static_cast<uint32_t>(std::min<uint64_t>((end - pos) >> 32, capacity));
        for (uint32_t i = 0; i < whole; ++i) {
            out[2 * i] = left_[n + i];
            out[2 * i + 1] = right_[n + i];
        }
        produced = whole;
        pos += static_cast<uint64_t>(whole) << 32;
    }
    while (pos < end && produced < capacity) {
        const auto n = static_cast<uint32_t>(pos >> 32);
        const auto p = static_cast<uint32_t>(pos >> kPhaseShift) & (kPhases - 1);
        const float a = static_cast<float>(pos & ((1u << kPhaseShift) - 1)) * (1.0f / (1u << kPhaseShift));
        const float* c = &table_[static_cast<size_t>(p) * 2 * kTaps];
        const float* d = c + kTaps;
        const float* xl = &left_[n + 1 - kHalf];
        const float* xr = &right_[n + 1 - kHalf];
        // The coefficients are c + a d, formed once for both channels.
        resampler_kernel::filter(c, d, a, xl, xr, out + 2 * produced);
        ++produced;
        if ((inc > 0 && step < last) || (inc < 0 && step > last)) step += inc;
        pos += static_cast<uint64_t>(step);
    }
    step_ = target;

    // Keep the frames the next output reaches back to.
    const auto keepFrom = std::min(static_cast<uint32_t>(pos >> 32) + 1 - kHalf, held_);
    std::memmove(left_.data(), &left_[keepFrom], static_cast<size_t>(held_ - keepFrom) * sizeof(float));
    std::memmove(right_.data(), &right_[keepFrom], static_cast<size_t>(held_ - keepFrom) * sizeof(float));
    held_ -= keepFrom;
    position_ = pos - (static_cast<uint64_t>(keepFrom) << 32);
    return static_cast<uint32_t>(produced);
}

void VariableResampler::reset() {
    // Silence before the stream, so its first frame is the first output's centre.
    std::fill(left_.begin(), left_.end(), 0.0f);
    std::fill(right_.begin(), right_.end(), 0.0f);
    held_ = kHalf - 1;
    position_ = static_cast<uint64_t>(kHalf - 1) << 32;
    step_ = 0;
}

void VariableResampler::close() {
    maxFrames_ = 0;
    table_.clear();
    left_.clear();
    right_.clear();
    out_.clear();
    held_ = 0;
    position_ = 0;
    step_ = 0;
}
