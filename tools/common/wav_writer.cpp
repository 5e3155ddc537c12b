#include "tools/common/wav_writer.h"

namespace {

constexpr uint32_t kHeaderBytes = 58;  // RIFF + fmt (18-byte body) + fact + data headers

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

}  // namespace

bool WavWriter::open(const std::string& path, int channels, int rate) {
    close();
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return false;
    channels_ = channels;
    rate_ = rate;
    frames_ = 0;
    failed_ = false;
    if (!writeHeader()) {
        close();
        return false;
    }
    return true;
}

bool WavWriter::writeHeader() {
    const uint64_t data64 = frames_ * static_cast<uint64_t>(channels_) * 4;
    // A RIFF file can't describe more than 4 GiB; the lengths then saturate.
    const uint32_t data = data64 > 0xFFFFFFFFull - kHeaderBytes ? 0xFFFFFFFFu - kHeaderBytes : static_cast<uint32_t>(data64);
    const uint32_t frames32 = frames_ > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(frames_);
    uint8_t h[kHeaderBytes] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    put32(h + 4, kHeaderBytes - 8 + data);
    put32(h + 16, 18);
    put16(h + 20, 3);  // WAVE_FORMAT_IEEE_FLOAT
    put16(h + 22, static_cast<uint32_t>(channels_));
    put32(h + 24, static_cast<uint32_t>(rate_));
    put32(h + 28, static_cast<uint32_t>(rate_ * channels_ * 4));
    put16(h + 32, static_cast<uint32_t>(channels_ * 4));
    put16(h + 34, 32);
    put16(h + 36, 0);  // no extension bytes
    // Non-PCM formats carry a fact chunk with the frame count.
    h[38] = 'f'; h[39] = 'a'; h[40] = 'c'; h[41] = 't';
    put32(h + 42, 4);
    put32(h + 46, frames32);
    h[50] = 'd'; h[51] = 'a'; h[52] = 't'; h[53] = 'a';
    put32(h + 54, data);
    return std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(h, sizeof h, 1, file_) == 1;
}

bool WavWriter::write(const float* frames, size_t count) {
    if (!file_ || failed_) return false;
    const size_t samples = count * static_cast<size_t>(channels_);
    // Samples go out little-endian, the machine's own order on every supported target.
    if (std::fwrite(frames, sizeof(float), samples, file_) != samples) {
        failed_ = true;
        return false;
    }
    frames_ += count;
    return true;
}

bool WavWriter::flush() {
    if (!file_ || failed_) return false;
    const bool ok = writeHeader() && std::fseek(file_, 0, SEEK_END) == 0 && std::fflush(file_) == 0;
    if (!ok) failed_ = true;
    return ok;
}

bool WavWriter::close() {
    if (!file_) return true;
    bool ok = !failed_ && writeHeader();
    if (std::fclose(file_) != 0) ok = false;
    file_ = nullptr;
    return ok;
}
