#pragma once

#include <cstdint>
#include <memory>

// One libopus decoder state producing interleaved 32-bit float frames.
class OpusDec {
public:
    OpusDec();
    ~OpusDec();
    OpusDec(const OpusDec&) = delete;
    OpusDec& operator=(const OpusDec&) = delete;

    // Creates the decoder state; false when libopus refuses the rate or channels.
    [[nodiscard]] bool init(int32_t sampleRate, int32_t channels);

    // Decodes one packet into `out` (room for maxFrames frames per channel), or
    // conceals one lost packet when data is null or len is 0. Returns the frames
    // per channel written, or -1 (no state, undecodable packet, packet longer
    // than maxFrames). Forward error correction is never requested.
    [[nodiscard]] int decode(const uint8_t* data, int32_t len, float* out, int maxFrames);

    // Rebuilds the packet before `data` (which was lost) from the forward error
    // correction that `data` carries for it. Where the packet carries none, libopus
    // conceals instead. The frames per channel written, or -1; `data` itself is
    // still to be decoded with decode() afterwards.
    [[nodiscard]] int decodeFec(const uint8_t* data, int32_t len, float* out, int maxFrames);

    // Returns the state to that of a fresh decoder (OPUS_RESET_STATE), so that a new
    // stream does not start from the end of the previous one. False without state.
    bool reset();

private:
    struct State;
    std::unique_ptr<State> state_;
};
