/*
 * Prints meter levels and messages in one of three ways: a JSON object per call, a terminal line
 * redrawn in place, or a plain line at most once a second. levels() picks the way from flags set
 * in the constructor, and the bars get their width there too. An in-place line has no newline, so
 * lineOpen_ records it and each message function calls endLine() first, or its text would land on
 * the bars.
 */
#include "tools/meter/meter_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/common/mono_clock.h"

namespace {

constexpr int64_t kPlainLineEvery = 1000 * kNanosPerMilli;
// The bars show -60 to 0 dBFS in as many characters as the line has room for, up
// to 30 (2 dB each), so that the line never wraps.
constexpr int kMaxBarWidth = 30;
constexpr int kMinBarWidth = 4;
// The left part takes 28 columns, the right 30 and the stall field 9, brackets and padding
// included; a change in levelsText() must be matched here.
constexpr int kFixedLineWidth = 67;  // everything on the line but the two bars
constexpr int kDefaultColumns = 80;  // when the width is unknown (a pipe, a file)

std::string db(double v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%6.1f", v);
    return buf;
}

std::string jsonDb(double v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string levelsJson(const ChannelLevels lv[2], uint64_t writeIndex, uint64_t frames, bool stalled,
                       uint64_t overruns) {
    const auto pair = [&](auto get) { return "[" + get(lv[0]) + "," + get(lv[1]) + "]"; };
    return "{\"t\":\"levels\",\"writeIndex\":" + std::to_string(writeIndex) + ",\"frames\":" + std::to_string(frames) +
           ",\"peakDb\":" + pair([](const ChannelLevels& l) { return jsonDb(l.peakDb); }) +
           ",\"rmsDb\":" + pair([](const ChannelLevels& l) { return jsonDb(l.rmsDb); }) +
           ",\"holdDb\":" + pair([](const ChannelLevels& l) { return jsonDb(l.holdDb); }) +
           ",\"clip\":" + pair([](const ChannelLevels& l) { return std::string(l.clip ? "true" : "false"); }) +
           ",\"stalled\":" + (stalled ? "true" : "false") + ",\"overruns\":" + std::to_string(overruns) + "}";
}

}  // namespace

// barWidth_ is computed from inPlace_, so inPlace_ has to be declared before it in the class.
MeterDisplay::MeterDisplay(bool json, bool terminal, int columns)
    : json_(json),
      inPlace_(!json && terminal),
      // A plain line carries the "[meter] " prefix as well.
      barWidth_(inPlace_ ? barWidthFor(columns > 0 ? columns : kDefaultColumns) : barWidthFor(kDefaultColumns - 8)) {}

// The spare columns are shared by two bars: 80 columns give (80 - 1 - 67) / 2 = 6 characters each,
// and 128 reach the full 30.
int MeterDisplay::barWidthFor(int columns) {
    // One column stays free: a line that fills the last one wraps on some terminals.
    return std::clamp((columns - 1 - kFixedLineWidth) / 2, kMinBarWidth, kMaxBarWidth);
}

void MeterDisplay::endLine() {
    if (!lineOpen_) return;
    std::fputs("\n", stdout);
    std::fflush(stdout);
    lineOpen_ = false;
}

void MeterDisplay::info(const std::string& text) {
    endLine();
    // In JSON mode messages go to stderr, so that stdout carries nothing but JSON lines.
    std::FILE* to = json_ ? stderr : stdout;
    std::fprintf(to, "[meter] %s\n", text.c_str());
    std::fflush(to);
}

void MeterDisplay::warn(const std::string& text) {
    endLine();
    // endLine() flushes only when a line was open; this keeps earlier output ahead of the warning
    // when both streams share a destination.
    std::fflush(stdout);
    std::fprintf(stderr, "[meter] WARN: %s\n", text.c_str());
}

void MeterDisplay::fail(const std::string& text) {
    endLine();
    std::fflush(stdout);
    std::fprintf(stderr, "[meter] ERROR: %s\n", text.c_str());
}

// Maps -60 to 0 dB onto the cells: with 30 cells, -20 dB gives 40 * 30 / 60 = cell 20, and 0 dB is
// clamped to 29. Rounding down matters below the scale: -61 dB gives -0.5 and so -1, which draws
// nothing, where plain truncation would light cell 0.
std::string MeterDisplay::bar(const ChannelLevels& l) const {
    const auto cell = [this](double level) {
        const int c = static_cast<int>(std::floor((level + 60.0) * barWidth_ / 60.0));
        return std::clamp(c, -1, barWidth_ - 1);
    };
    const int rms = cell(l.rmsDb);
    const int peak = cell(l.peakDb);
    const int hold = cell(l.holdDb);
    std::string s(static_cast<size_t>(barWidth_), '-');
    for (int i = 0; i <= peak; ++i) s[static_cast<size_t>(i)] = i <= rms ? '#' : '=';
    // Drawn last, so the hold mark stays visible on top of the peak.
    if (hold >= 0) s[static_cast<size_t>(hold)] = '|';
    return "[" + s + "]";
}

std::string MeterDisplay::levelsText(const ChannelLevels lv[2], bool stalled) const {
    std::string s;
    for (int c = 0; c < 2; ++c) {
        s += c == 0 ? "L " : "  R ";
        s += bar(lv[c]) + " pk" + db(lv[c].peakDb) + " rms" + db(lv[c].rmsDb);
        // Blanks of the same width keep the columns fixed and wipe out an earlier CLIP when the
        // line is redrawn.
        s += lv[c].clip ? " CLIP" : "     ";
    }
    s += stalled ? "  stalled" : "         ";
    return s;
}

void MeterDisplay::levels(const ChannelLevels lv[2], uint64_t writeIndex, uint64_t frames, bool stalled,
                          uint64_t overruns, int64_t now) {
    if (json_) {
        std::fprintf(stdout, "%s\n", levelsJson(lv, writeIndex, frames, stalled, overruns).c_str());
        std::fflush(stdout);
    } else if (inPlace_) {
        std::fprintf(stdout, "\r%s", levelsText(lv, stalled).c_str());
        std::fflush(stdout);
        lineOpen_ = true;
    } else if (now >= nextPlain_) {
        std::string text = levelsText(lv, stalled);
        // A plain line is not drawn over, so its trailing padding can go.
        text.erase(text.find_last_not_of(' ') + 1);
        std::fprintf(stdout, "[meter] %s\n", text.c_str());
        std::fflush(stdout);
        nextPlain_ = now + kPlainLineEvery;
    }
}
