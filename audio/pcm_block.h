#pragma once

#include <array>
#include <cstdint>

// Decoded audio: interleaved stereo frames (left, right) of 32-bit float at 48 kHz.
// The engine's blocks hold at most 20 ms.
struct PcmBlock {
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kMaxFrames = 960;

    std::array<float, kMaxFrames * kChannels> samples{};
    int frames = 0;
};
