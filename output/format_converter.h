#pragma once

#include <cstdint>
#include <vector>

struct SRC_STATE_tag;

// How a device stores its frames, as far as the sinks need to know.
enum class SampleType { Float32, Int16, Int24, Int32 };

struct DeviceFormat {
    uint32_t rate = 48000;
    uint16_t channels = 2;
    // Speaker positions, bit per position as in WAVEFORMATEXTENSIBLE (front left 0x1,
    // front right 0x2, front centre 0x4, ...); 0 when the device names none.
    uint32_t channelMask = 0;
    SampleType type = SampleType::Float32;
    // Bytes per sample in the frame (the container: 2 for Int16, 3 for packed Int24,
    // 4 for Float32 and Int32, which also carries 24 valid bits in 32).
    uint16_t bytesPerSample = 4;

    uint32_t bytesPerFrame() const { return uint32_t{channels} * bytesPerSample; }
};

// Turns the engine's blocks (48 kHz interleaved stereo float) into a device's own
// format: resampled with libsamplerate when the rate differs, the two channels
// placed on the device's front left and right (or mixed down for mono), and
// stored as the device's sample type. Keeps the resampler's state between blocks,
// so consecutive blocks join without a seam.
class FormatConverter {
public:
    FormatConverter() = default;
    ~FormatConverter() { close(); }
    FormatConverter(const FormatConverter&) = delete;
    FormatConverter& operator=(const FormatConverter&) = delete;

    // Prepares for blocks of up to maxFrames input frames. False, and closed, when
    // the format is not one this converter can produce.
    [[nodiscard]] bool init(const DeviceFormat& format, uint32_t maxFrames);
    // Converts up to maxFrames of the given frames (the rest are dropped) and returns
    // the device frames now ready; never more than maxOutFrames(). No allocation.
    uint32_t convert(const float* frames, uint32_t count);
    // Stores the first n ready frames (n at most the last convert's result) at dst
    // in the device's layout, n × bytesPerFrame() bytes.
    void store(void* dst, uint32_t n) const;
    uint32_t maxOutFrames() const { return static_cast<uint32_t>(resampled_.size() / 2); }
    const DeviceFormat& format() const { return format_; }
    void close();

private:
    enum class Source : uint8_t { Silence, Left, Right, Mid };

    DeviceFormat format_{};
    std::vector<Source> map_;
    SRC_STATE_tag* resampler_ = nullptr;
    double ratio_ = 1.0;
    uint32_t maxFrames_ = 0;
    const float* ready_ = nullptr;  // stereo frames at the device's rate
    std::vector<float> resampled_;
};
