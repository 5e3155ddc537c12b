#pragma once

// Records what the meter reads to a 48 kHz stereo WAV file, up to a set length
// when --seconds is given with --record. The header is kept current once a
// second, so that a meter killed outright still leaves a playable file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/common/wav_writer.h"
#include "tools/meter/meter_display.h"

class MeterRecorder {
public:
    // Records to `path` (empty: no recording) for `seconds` (0: until stopped).
    MeterRecorder(std::string path, double seconds, MeterDisplay& display);
    MeterRecorder(const MeterRecorder&) = delete;
    MeterRecorder& operator=(const MeterRecorder&) = delete;

    bool active() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // Creates the file; false (reported) when it cannot be created.
    [[nodiscard]] bool open();
    // The first header update is due a second after `now`.
    void begin(int64_t now);
    // How many of `frames` new frames are still wanted: all, or what the set
    // length leaves. Without a recording, all of them.
    size_t wanted(size_t frames) const;
    // Appends frames; false (reported) when writing failed.
    [[nodiscard]] bool write(const float* frames, size_t count);
    // Whether the set length has been recorded.
    bool complete() const;
    // Keeps the header current once a second; false (reported) when writing failed.
    [[nodiscard]] bool flushIfDue(int64_t now);
    // Finishes the file and says what was recorded; the exit code after that.
    [[nodiscard]] int close(int exitCode);

private:
    std::string path_;
    uint64_t target_;  // frames to record, 0: no limit
    MeterDisplay& display_;
    WavWriter wav_;
    int64_t nextFlush_ = 0;
};
