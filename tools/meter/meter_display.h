#pragma once

// What the meter shows: the level line (redrawn in place on a terminal, a line a
// second in a log, a JSON object per interval with --json) and the messages
// around it, which first end an in-place line so that they start on their own.
// In JSON mode standard output carries nothing but JSON lines, so progress
// messages go to standard error.

#include <cstdint>
#include <string>

#include "tools/meter/level_meter.h"

class MeterDisplay {
public:
    // `terminal`: standard output is a terminal `columns` wide (0: unknown).
    MeterDisplay(bool json, bool terminal, int columns);

    void info(const std::string& text);
    void warn(const std::string& text);
    void fail(const std::string& text);

    // Shows the levels of one interval.
    void levels(const ChannelLevels lv[2], uint64_t writeIndex, uint64_t frames, bool stalled, uint64_t overruns,
                int64_t now);
    // Whether changes of the stream get lines of their own (the in-place line and
    // the JSON objects say "stalled" themselves).
    bool narrates() const { return !inPlace_ && !json_; }
    // Ends an in-place line, if one is on screen.
    void endLine();

    // The bars' width in characters for a line `columns` wide.
    static int barWidthFor(int columns);

private:
    std::string bar(const ChannelLevels& l) const;
    std::string levelsText(const ChannelLevels lv[2], bool stalled) const;

    bool json_;
    bool inPlace_;
    int barWidth_;
    bool lineOpen_ = false;  // an in-place status line is on screen
    int64_t nextPlain_ = 0;
};
