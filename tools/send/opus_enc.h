#pragma once

// The sender's libopus encoder: 48 kHz stereo, 20 ms frames (960 per packet).

#include <cstdint>
#include <vector>

class OpusEnc {
public:
    static constexpr int kFrames = 960;

    OpusEnc() = default;
    ~OpusEnc() { close(); }
    OpusEnc(const OpusEnc&) = delete;
    OpusEnc& operator=(const OpusEnc&) = delete;

    // Creates the encoder at `bitrate` bit/s. fecPercent > 0 turns on in-band
    // forward error correction tuned for that expected loss rate.
    [[nodiscard]] bool init(int bitrate, int fecPercent);
    // Encodes kFrames interleaved stereo frames into `packet`; its size, or -1.
    int encode(const float* frames, std::vector<uint8_t>& packet);
    void close();

private:
    void* enc_ = nullptr;  // OpusEncoder
};
