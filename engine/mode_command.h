#pragma once

#include <string_view>

#include "net/line_rate_limit.h"

class ControlServer;
class JitterBuffer;

// Acts on a control line that selects a latency mode ({"t":"mode","mode":N} with
// N = 0, 1 or 2): sets the jitter target to 2, 4 or 8 packets, stores
// {"jitterTarget":T} as the server's status text and prints the mode line to
// standard output, flushed. Any other line changes nothing and prints nothing.
// With printLimit, the mode line is printed only as often as the limit allows
// (anyone may send mode lines when pairing is off, as fast as they like); the
// change itself always happens.
void applyModeCommand(std::string_view line, JitterBuffer& jitter, ControlServer& control,
                      LineRateLimit* printLimit = nullptr);
// Prints one line with the count of mode lines the limit left out, once their
// window has ended. Called once per pass, with the pass's clock.
void reportModeLinesLeftOut(LineRateLimit& printLimit, LineRateLimit::Clock::time_point now);
// The engine's limit: a few mode lines a second.
inline LineRateLimit modeLineLimit() { return LineRateLimit(5, std::chrono::seconds(1)); }
