/*
 * Hands out buffered samples in pieces of the size asked for, refilling only when the buffer is
 * used up.
 */
#include "tools/send/chunked_source.h"

#include <algorithm>
#include <cstddef>

void ChunkedSource::dropConsumed() {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingPos_));
    pendingPos_ = 0;
}

size_t ChunkedSource::read(float* out, size_t frames) {
    size_t done = 0;
    while (done < frames) {
        // fill() may erase the front and reset pendingPos_, so the sizes are computed after it.
        if (pendingPos_ == pending_.size() && !fill()) break;
        const size_t n = std::min(frames - done, (pending_.size() - pendingPos_) / 2);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pendingPos_), 2 * n, out + 2 * done);
        pendingPos_ += 2 * n;
        done += n;
    }
    return done;
}
