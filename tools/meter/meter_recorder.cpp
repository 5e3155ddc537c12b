#include "tools/meter/meter_recorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "tools/common/mono_clock.h"
#include "tools/meter/meter_options.h"

namespace {

constexpr int kRate = 48000;
constexpr int64_t kFlushEvery = 1000 * kNanosPerMilli;

}  // namespace

MeterRecorder::MeterRecorder(std::string path, double seconds, MeterDisplay& display)
    : path_(std::move(path)),
      target_(!path_.empty() && seconds > 0 ? static_cast<uint64_t>(std::llround(seconds * kRate)) : 0),
      display_(display) {}

bool MeterRecorder::open() {
    if (!active()) return true;
    if (!wav_.open(path_, 2, kRate)) {
        display_.fail("cannot create " + path_);
        return false;
    }
    return true;
}

void MeterRecorder::begin(int64_t now) { nextFlush_ = now + kFlushEvery; }

size_t MeterRecorder::wanted(size_t frames) const {
    if (!target_) return frames;
    return static_cast<size_t>(std::min<uint64_t>(frames, target_ - wav_.frames()));
}

bool MeterRecorder::write(const float* frames, size_t count) {
    if (!active()) return true;
    if (wav_.write(frames, count)) return true;
    display_.fail("writing " + path_ + " failed (is the disk full?)");
    return false;
}

bool MeterRecorder::complete() const { return target_ && wav_.frames() >= target_; }

bool MeterRecorder::flushIfDue(int64_t now) {
    if (!active() || now < nextFlush_) return true;
    if (!wav_.flush()) {
        display_.fail("writing " + path_ + " failed (is the disk full?)");
        return false;
    }
    nextFlush_ = now + kFlushEvery;
    return true;
}

int MeterRecorder::close(int exitCode) {
    if (!active()) return exitCode;
    if (!wav_.close()) {
        if (exitCode == kMeterOk) display_.fail("finishing " + path_ + " failed");
        return kMeterFailed;
    }
    char text[200];
    std::snprintf(text, sizeof text, "Recorded %llu frames (%.2f s) to %s",
                  static_cast<unsigned long long>(wav_.frames()), static_cast<double>(wav_.frames()) / kRate,
                  path_.c_str());
    display_.info(text);
    return exitCode;
}
