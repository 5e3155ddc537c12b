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

// Sleep() counts in scheduler ticks of 15.6 ms unless the process asks for 1 ms,
// which a 20 ms packet clock needs. Asked once, for the whole process.
void useFineTimer() {
    static const bool asked = [] { return timeBeginPeriod(1) == TIMERR_NOERROR; }();
    (void)asked;
}

}  // namespace

int64_t monoNow() {
    LARGE_INTEGER q;
    QueryPerformanceCounter(&q);
    const int64_t f = frequency();
    return q.QuadPart / f * 1000000000 + q.QuadPart % f * 1000000000 / f;
}

void sleepUntil(int64_t deadline) {
    useFineTimer();
    // Coarse sleeps to within about a millisecond of the deadline, then yields: the
    // deadline is kept to well under a millisecond without burning a core.
    for (;;) {
        const int64_t left = deadline - monoNow();
        if (left <= 0) return;
        if (left > 2 * kNanosPerMilli) Sleep(static_cast<DWORD>(left / kNanosPerMilli - 1));
        else Sleep(0);
    }
}
