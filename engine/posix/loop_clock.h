#pragma once

// The engine loop's clock, POSIX: the monotonic clock the steady clock reads, read
// here without its library's call in between. A clock reading comes after every
// wait, when nothing of it is in the caches, so each page it passes through (the
// C++ library's function and its table of addresses) is a miss a packet pays.
// The time points are the steady clock's own and mix with its readings elsewhere.

#include <time.h>

#include <chrono>

inline std::chrono::steady_clock::time_point loopClockNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}
