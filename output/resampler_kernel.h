#pragma once

#include <cstdint>

// The resampler's two inner loops: one output frame of the filter, and the split
// of interleaved frames into the channels' histories. Compilers vectorise the
// portable loops only in part: the filter's horizontal sums and the strided split
// stay scalar, a third of the resampler's time. SSE2 is part of every x86-64
// processor, and GCC, Clang and MSVC all take its intrinsics, so there the loops
// are written with them; other processors use the portable ones. Both give the
// same bits: the same products, summed in the same order.
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define WRENVOX_RESAMPLER_SSE2 1
#endif

namespace resampler_kernel {

// Taps per output frame: three rounds of two four-lane vectors.
inline constexpr int kTaps = 24;
inline constexpr int kLanes = 4;

// out[0] and out[1]: the sums over the taps k of xl[k] (c[k] + a d[k]) and of
// xr[k] (c[k] + a d[k]).
inline void filterPortable(const float* c, const float* d, float a, const float* xl, const float* xr, float* out) {
    // Two sums a channel keep the adds' latency hidden.
    float l0[kLanes] = {}, l1[kLanes] = {}, r0[kLanes] = {}, r1[kLanes] = {};
    for (int j = 0; j < kTaps; j += 2 * kLanes) {
        float h0[kLanes], h1[kLanes];
        for (int l = 0; l < kLanes; ++l) h0[l] = c[j + l] + a * d[j + l];
        for (int l = 0; l < kLanes; ++l) h1[l] = c[j + kLanes + l] + a * d[j + kLanes + l];
        for (int l = 0; l < kLanes; ++l) l0[l] += xl[j + l] * h0[l];
        for (int l = 0; l < kLanes; ++l) l1[l] += xl[j + kLanes + l] * h1[l];
        for (int l = 0; l < kLanes; ++l) r0[l] += xr[j + l] * h0[l];
        for (int l = 0; l < kLanes; ++l) r1[l] += xr[j + kLanes + l] * h1[l];
    }
    float vl[kLanes], vr[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        vl[l] = l0[l] + l1[l];
        vr[l] = r0[l] + r1[l];
    }
    out[0] = (vl[0] + vl[2]) + (vl[1] + vl[3]);
    out[1] = (vr[0] + vr[2]) + (vr[1] + vr[3]);
}

inline void splitPortable(const float* frames, uint32_t count, float* left, float* right) {
    for (uint32_t i = 0; i < count; ++i) {
        left[i] = frames[2 * i];
        right[i] = frames[2 * i + 1];
    }
}

#ifdef WRENVOX_RESAMPLER_SSE2

inline void filterSse2(const float* c, const float* d, float a, const float* xl, const float* xr, float* out) {
    const __m128 av = _mm_set1_ps(a);
    __m128 l0 = _mm_setzero_ps(), l1 = _mm_setzero_ps(), r0 = _mm_setzero_ps(), r1 = _mm_setzero_ps();
    const auto round = [&](int j) {
        const __m128 h0 = _mm_add_ps(_mm_loadu_ps(c + j), _mm_mul_ps(av, _mm_loadu_ps(d + j)));
        const __m128 h1 = _mm_add_ps(_mm_loadu_ps(c + j + kLanes), _mm_mul_ps(av, _mm_loadu_ps(d + j + kLanes)));
        l0 = _mm_add_ps(l0, _mm_mul_ps(_mm_loadu_ps(xl + j), h0));
        l1 = _mm_add_ps(l1, _mm_mul_ps(_mm_loadu_ps(xl + j + kLanes), h1));
        r0 = _mm_add_ps(r0, _mm_mul_ps(_mm_loadu_ps(xr + j), h0));
        r1 = _mm_add_ps(r1, _mm_mul_ps(_mm_loadu_ps(xr + j + kLanes), h1));
    };
    static_assert(kTaps == 3 * 2 * kLanes, "three rounds");
    round(0);
    round(2 * kLanes);
    round(4 * kLanes);
    const __m128 vl = _mm_add_ps(l0, l1), vr = _mm_add_ps(r0, r1);
    // (l0 + l2, r0 + r2, l1 + l3, r1 + r3), then its halves added: both sums at once.
    const __m128 pairs = _mm_add_ps(_mm_unpacklo_ps(vl, vr), _mm_unpackhi_ps(vl, vr));
    const __m128 sums = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
    _mm_storel_pi(reinterpret_cast<__m64*>(out), sums);
}

inline void splitSse2(const float* frames, uint32_t count, float* left, float* right) {
    uint32_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        const __m128 a = _mm_loadu_ps(frames + 2 * i), b = _mm_loadu_ps(frames + 2 * i + kLanes);
        _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    splitPortable(frames + 2 * i, count - i, left + i, right + i);
}

inline void filter(const float* c, const float* d, float a, const float* xl, const float* xr, float* out) {
    filterSse2(c, d, a, xl, xr, out);
}
inline void split(const float* frames, uint32_t count, float* left, float* right) {
    splitSse2(frames, count, left, right);
}

#else

inline void filter(const float* c, const float* d, float a, const float* xl, const float* xr, float* out) {
    filterPortable(c, d, a, xl, xr, out);
}
inline void split(const float* frames, uint32_t count, float* left, float* right) {
    splitPortable(frames, count, left, right);
}

#endif

}  // namespace resampler_kernel
