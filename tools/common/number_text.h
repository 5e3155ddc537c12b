#pragma once

#include <string>

// A number in text, fractions allowed (440.5), from lo to hi; false for anything
// else (empty, trailing characters, out of range, not finite). For command-line values.
[[nodiscard]] bool parseNumberInRange(const std::string& text, double lo, double hi, double& out);
