#pragma once

// The sender's status line: elapsed time, packets, and what the session adds.
// On a terminal it is redrawn in place four times a second; in a log it is a
// line of its own every two seconds, the first after one period.

#include <cstddef>
#include <cstdint>
#include <string>

class SendStatus {
public:
    explicit SendStatus(bool terminal) : terminal_(terminal) {}

    // Elapsed time counts from `start`.
    void begin(int64_t start) { start_ = start; }
    // Shows the status at `now` if its period has passed, or at once with `force`.
    void show(int64_t now, uint64_t packets, const std::string& sessionText, bool force = false);
    // Ends the in-place line so that later messages start on a line of their own.
    void finish();

private:
    bool terminal_;
    int64_t start_ = 0;
    int64_t next_ = 0;
    size_t lastWidth_ = 0;
    bool drawn_ = false;
};
