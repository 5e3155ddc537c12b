#include <windows.h>
#include <mmsystem.h>

#include "tools/common/mono_clock.h"

namespace {

int64_t frequency() {
    static const int64_t f = [] {
        LARGE_INTEGER q;
        QueryPerformanceFrequency(&q);
        return static_cast<int64_t>(q.QuadPart);
    }();
    return f;
}

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// One timer per thread. A high-resolution waitable timer (Windows 10 1803 and
// later) wakes within a fraction of a millisecond without a process-wide timer
// period; where the system refuses the flag, a plain timer with the scheduler's
// period raised to 1 ms does nearly as well. Either way the thread sleeps in the
// kernel instead of spinning on Sleep(0) near the deadline.
HANDLE threadTimer() {
    thread_local const HANDLE timer = [] {
        HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (t == nullptr) {
            static const bool fine = timeBeginPeriod(1) == TIMERR_NOERROR;
            (void)fine;
            t = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
        }
        return t;
    }();
    return timer;
}

}  // namespace

int64_t monoNow() {
    LARGE_INTEGER q;
    QueryPerformanceCounter(&q);
    const int64_t f = frequency();
    return q.QuadPart / f * 1000000000 + q.QuadPart % f * 1000000000 / f;
}

void sleepUntil(int64_t deadline) {
    const HANDLE timer = threadTimer();
    // The timer's clock is not the performance counter, so it may fire a little
    // early by monoNow(): wait again for what is left rather than return short.
    for (;;) {
        const int64_t left = deadline - monoNow();
        if (left <= 0) return;
        if (timer == nullptr) {
            Sleep(static_cast<DWORD>(left / kNanosPerMilli + 1));
            continue;
        }
        LARGE_INTEGER due;
        due.QuadPart = -((left + 99) / 100);  // relative, in 100 ns units
        if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
            Sleep(static_cast<DWORD>(left / kNanosPerMilli + 1));
            continue;
        }
        WaitForSingleObject(timer, INFINITE);
    }
}
