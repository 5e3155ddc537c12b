#include "tools/meter/meter_options.h"

#include <cmath>

#include "tools/common/number_text.h"

const char* const kMeterUsageText =
    "usage: wrenvox-meter [options]\n"
    "Follows the engine's shared-memory ring (read-only) and shows its levels.\n"
    "Waits for the engine when it is not running yet.\n"
    "\n"
    "  --record FILE.wav   write what is read as a 48 kHz stereo 32-bit float WAV\n"
    "  --seconds N         with --record: stop after N seconds of audio;\n"
    "                      otherwise: stop after N seconds\n"
    "  --json              one line of levels per interval on standard output\n"
    "  --interval MS       update interval, 10 to 10000 ms (default 100)\n"
    "  --stall-ms MS       report \"stalled\" when no audio arrives for MS ms (default 500)\n"
    "  -h, --help          this text\n"
    "  --version           the version\n"
    "\n"
    "The meter shows per channel the peak and RMS level in dBFS as a bar (# up to\n"
    "the RMS, = up to the peak, | the peak held for 2 s) and CLIP for 2 s after a\n"
    "sample reached full scale. Exit codes: 0 done, 1 recording failed, 2 bad command line.\n";

bool parseMeterOptions(const std::vector<std::string>& args, MeterOptions& out, std::string& error) {
    out = MeterOptions{};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            out.help = true;
            return true;
        }
        if (a == "--version") {
            out.version = true;
            return true;
        }
        if (a == "--json") {
            out.json = true;
            continue;
        }
        if (a != "--record" && a != "--seconds" && a != "--interval" && a != "--stall-ms") {
            error = (a.size() > 1 && a[0] == '-' ? "unknown option " : "unexpected argument ") + a + " (see --help)";
            return false;
        }
        if (i + 1 >= args.size()) {
            error = a + " needs a value";
            return false;
        }
        const std::string& v = args[++i];
        double d = 0;
        if (a == "--record") {
            if (v.empty()) {
                error = "--record needs a file name";
                return false;
            }
            out.recordPath = v;
        } else if (a == "--seconds") {
            if (!parseNumberInRange(v, 0, 1e9, d) || d <= 0) {
                error = "bad value for --seconds: \"" + v + "\" (a positive number of seconds)";
                return false;
            }
            out.seconds = d;
        } else {
            if (!parseNumberInRange(v, 10, 10000, d) || d != std::floor(d)) {
                error = "bad value for " + a + ": \"" + v + "\" (10 to 10000 ms)";
                return false;
            }
            (a == "--interval" ? out.intervalMs : out.stallMs) = static_cast<int>(d);
        }
    }
    return true;
}
