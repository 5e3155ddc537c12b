/*
 * Prints each message as one prefixed line; progress is flushed at once, so piped output is not
 * held back.
 */
#include "tools/send/send_log.h"

#include <cstdio>

namespace sendlog {

void info(const std::string& text) {
    std::fprintf(stdout, "[send] %s\n", text.c_str());
    std::fflush(stdout);
}

void fail(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "[send] ERROR: %s\n", text.c_str());
}

}  // namespace sendlog
