#pragma once

// A monotonic clock and an absolute-deadline sleep, one implementation per
// platform (mono_clock_posix.cpp, mono_clock_win32.cpp). Pacing by absolute
// deadlines keeps a stream of 20 ms packets from drifting however long it runs.

#include <cstdint>

// Nanoseconds since an arbitrary fixed point; never goes backwards.
[[nodiscard]] int64_t monoNow();

// Sleeps until monoNow() >= deadline; may return early when a console control
// event (Ctrl+C) arrives, so callers check their flag and the clock again.
// Returns at once for a deadline in the past.
void sleepUntil(int64_t deadline);

constexpr int64_t kNanosPerMilli = 1000000;
