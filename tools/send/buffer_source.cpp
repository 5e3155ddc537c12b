/*
 * Serves reads from memory, going back to the front when looping.
 */
#include "tools/send/buffer_source.h"

#include <algorithm>

size_t BufferSource::read(float* out, size_t frames) {
    const size_t total = pcm_.size() / 2;
    size_t done = 0;
    // Without the check on total, an empty looped buffer would spin here forever, copying nothing.
    while (done < frames && total > 0) {
        if (pos_ == total) {
            if (!loop_) break;
            pos_ = 0;
        }
        const size_t n = std::min(frames - done, total - pos_);
        std::copy_n(pcm_.begin() + static_cast<std::ptrdiff_t>(2 * pos_), 2 * n, out + 2 * done);
        pos_ += n;
        done += n;
    }
    return done;
}
