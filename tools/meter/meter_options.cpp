#include "tools/meter/meter_options.h"

#include <CLI/CLI.hpp>

#include <cmath>

#include "tools/common/cli_parse.h"
#include "tools/common/number_text.h"

namespace {

struct MeterCli {
    CLI::App app{
        "Follows the engine's shared-memory ring (read-only) and shows its levels.\n"
        "Waits for the engine when it is not running yet.",
        "wrenvox-meter"};
    std::string record, seconds, interval, stallMs;
    bool json = false, version = false;

    MeterCli() {
        app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        app.set_help_flag("-h,--help", "this text");
        app.add_flag("--version", version, "the version");
        app.allow_extras();
        app.add_option("--record", record, "write what is read as a 48 kHz stereo 32-bit float WAV")
            ->type_name("FILE.wav");
        app.add_option("--seconds", seconds,
                       "with --record: stop after N seconds of audio; otherwise: stop after "
                       "N seconds")
            ->type_name("N");
        app.add_flag("--json", json, "one line of levels per interval on standard output");
        app.add_option("--interval", interval, "update interval, 10 to 10000 ms (default 100)")->type_name("MS");
        app.add_option("--stall-ms", stallMs, "report \"stalled\" when no audio arrives for MS ms (default 500)")
            ->type_name("MS");
        app.footer(
            "The meter shows per channel the peak and RMS level in dBFS as a bar (# up to\n"
            "the RMS, = up to the peak, | the peak held for 2 s) and CLIP for 2 s after a\n"
            "sample reached full scale. Options take their value as the next argument or\n"
            "after =. Exit codes: 0 done, 1 recording failed, 2 bad command line.");
    }
};

}  // namespace

std::string meterUsageText() { return MeterCli().app.help(); }

bool parseMeterOptions(const std::vector<std::string>& args, MeterOptions& out, std::string& error) {
    out = MeterOptions{};
    MeterCli cli;
    switch (runCli(cli.app, args, "unexpected argument ", error)) {
        case CliOutcome::Help: out.help = true; return true;
        case CliOutcome::Failed: return false;
        case CliOutcome::Parsed: break;
    }
    if (cli.version) {
        out.version = true;
        return true;
    }
    out.json = cli.json;
    if (cli.app.get_option("--record")->count()) {
        if (cli.record.empty()) {
            error = "--record needs a file name";
            return false;
        }
        out.recordPath = cli.record;
    }
    double d = 0;
    if (cli.app.get_option("--seconds")->count()) {
        if (!parseNumberInRange(cli.seconds, 0, 1e9, d) || d <= 0) {
            error = "bad value for --seconds: \"" + cli.seconds + "\" (a positive number of seconds)";
            return false;
        }
        out.seconds = d;
    }
    for (const char* name : {"--interval", "--stall-ms"}) {
        if (!cli.app.get_option(name)->count()) continue;
        const std::string& v = std::string(name) == "--interval" ? cli.interval : cli.stallMs;
        if (!parseNumberInRange(v, 10, 10000, d) || d != std::floor(d)) {
            error = "bad value for " + std::string(name) + ": \"" + v + "\" (10 to 10000 ms)";
            return false;
        }
        (std::string(name) == "--interval" ? out.intervalMs : out.stallMs) = static_cast<int>(d);
    }
    return true;
}
