// WAV files handed to the sender are outside input: whatever the bytes, the
// reader must stay inside them and only return whole frames of a supported shape.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/common/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    WavAudio audio;
    std::string error;
    if (WavReader::parse(bytes, audio, error)) {
        if (audio.channels != 1 && audio.channels != 2) std::abort();
        if (audio.samples.size() % static_cast<size_t>(audio.channels) != 0) std::abort();
        if (audio.samples.size() * 2 > size) std::abort();  // at least two bytes behind every sample
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
