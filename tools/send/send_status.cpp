#include "tools/send/send_status.h"

#include <cstdio>

#include "tools/common/mono_clock.h"

void SendStatus::show(int64_t now, uint64_t packets, const std::string& sessionText, bool force) {
    const int64_t every = terminal_ ? 250 * kNanosPerMilli : 2000 * kNanosPerMilli;
    if (!force && now < next_) return;
    // A log gets its first line after one period, not an empty one at the start.
    if (!terminal_ && !force && next_ == 0) {
        next_ = now + every;
        return;
    }
    next_ = now + every;
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f s", static_cast<double>(now - start_) / 1e9);
    const std::string text = std::string(elapsed) + "  " + std::to_string(packets) + " packets" + sessionText;
    if (terminal_) {
        // Spaces wipe what a longer previous line left; \r keeps it on one line.
        std::string line = "\r[send] " + text;
        const size_t width = line.size();
        if (width < lastWidth_) line.append(lastWidth_ - width, ' ');
        lastWidth_ = width;
        std::fputs(line.c_str(), stdout);
        drawn_ = true;
    } else {
        std::fprintf(stdout, "[send] %s\n", text.c_str());
    }
    std::fflush(stdout);
}

void SendStatus::finish() {
    if (drawn_) std::fputs("\n", stdout);
    drawn_ = false;
    std::fflush(stdout);
}
