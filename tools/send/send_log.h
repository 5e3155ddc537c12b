#pragma once

// The sender's console lines: progress on standard output, errors on standard
// error, each with the "[send] " prefix. Standard output is flushed before an
// error so that the two streams read in order when they share a terminal or log.

#include <string>

namespace sendlog {

void info(const std::string& text);
void fail(const std::string& text);

}  // namespace sendlog
