#pragma once

// The engine loop's clock, Windows: the steady clock itself, which reads the
// performance counter directly.

#include <chrono>

inline std::chrono::steady_clock::time_point loopClockNow() { return std::chrono::steady_clock::now(); }
