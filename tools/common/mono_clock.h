#pragma once

// A monotonic clock and an absolute-deadline sleep, one implementation per
// platform (mono_clock_posix.cpp, mono_clock_win32.cpp). Pacing by absolute
// deadlines keeps a stream of 20 ms packets from drifting however long it runs.

#include <cstdint>

// Nanoseconds since an arbitrary fixed point; never goes backwards.
[[nodiscard]] int64_t monoNow();

// Sleeps until monoNow() >= deadline, never returning short of it; returns at
// once for a deadline in the past. On POSIX a signal (Ctrl+C) ends the sleep
// early; on Windows the console handler runs on a thread of its own and the
// sleep runs to its deadline, so callers that must notice Ctrl+C promptly sleep
// in steps short enough for that and check their flag after each.
void sleepUntil(int64_t deadline);

constexpr int64_t kNanosPerMilli = 1000000;
