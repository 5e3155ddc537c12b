// Mode lines come from control clients (anyone's, when pairing is off). Whatever
// the line: the jitter target stays one of the three the modes give, and the
// status text is either untouched or names that target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "audio/jitter_buffer.h"
#include "engine/mode_command.h"
#include "net/control_server.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The mode line goes to standard output; a fuzzing run would drown in it.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JitterBuffer jitter;
    ControlServer control;
    LineRateLimit limit = modeLineLimit();
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    applyModeCommand(line, jitter, control, (size & 1) ? &limit : nullptr);
    const int32_t t = jitter.target();
    if (t != 2 && t != 4 && t != 8) std::abort();
    const std::string& status = control.statusText();
    if (!status.empty() && status != "{\"jitterTarget\":" + std::to_string(t) + "}") std::abort();
    if (status.empty() && t != 4) std::abort();  // changed without saying so
    return 0;
}
