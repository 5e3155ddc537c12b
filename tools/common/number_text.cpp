/*
 * Converts text with strtod and assigns the result only after every check has passed, so out keeps
 * its old value on failure.
 */
#include "tools/common/number_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

bool parseNumberInRange(const std::string& text, double lo, double hi, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}
