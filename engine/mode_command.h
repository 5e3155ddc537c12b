#pragma once

#include <string_view>

class ControlServer;
class JitterBuffer;

// Acts on a control line that selects a latency mode ({"t":"mode","mode":N} with
// N = 0, 1 or 2): sets the jitter target to 2, 4 or 8 packets, stores
// {"jitterTarget":T} as the server's status text and prints the mode line to
// standard output, flushed. Any other line changes nothing and prints nothing.
void applyModeCommand(std::string_view line, JitterBuffer& jitter, ControlServer& control);
