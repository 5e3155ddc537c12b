/*
 * Turns the command line and the PIN from the environment into a checked SendOptions. It works in
 * two stages: CLI11 only collects each option's text, then parseSendOptions converts the texts one
 * by one and stops at the first bad value with a message that names the option. Rules that involve
 * several options, such as exactly one source, are checked last, when all values are known. The
 * usage text comes from the same option definitions, so both change together.
 */
#include "tools/send/send_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <cmath>
#include <cstdlib>

#include "tools/send/control_client.h"
#include "tools/common/cli_parse.h"
#include "tools/common/number_text.h"

namespace {

// Takes the whole text or nothing, and leaves `out` alone on failure. "0x10" gives 16 and "010"
// gives 10, while "-1", " 1" and "1k" fail. Only the upper bound `hi` is checked here; callers
// test the lower one.
bool parseUnsigned(const std::string& text, unsigned long long hi, unsigned long long& out) {
    if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return false;
    char* end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success, so an old error
    // would look like a bad number.
    errno = 0;
    // Decimal, or hexadecimal after 0x; a leading zero does not mean octal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // A bare "0x" is too short to count as hexadecimal; it is read as decimal and fails at the x.
    const char* digits = text.c_str() + (hex ? 2 : 0);
    if (!std::isxdigit(static_cast<unsigned char>(*digits))) return false;  // strtoull would take a sign
    const unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

namespace {

// Every option's text as given; the checks below turn it into SendOptions, so
// that each bad value gets one message that names the option and what it takes.
struct RawSend {
    // CLI11 needs a variable to bind each option to. The parser below reads the file names, the
    // PIN and the flags from here, and takes the other texts from the option objects through
    // `given`.
    std::string wavArg, wav, tone, amplitude, format, channels, rate;
    std::string bitrate, fec, host, port, controlPort, pin, mode, timeout;
    std::string seq, seconds, packets, loss, reorder, duplicate, jitter, clockPpm, seed;
    bool loop = false, stdinSource = false, noControl = false, version = false;
};

// The parser together with the storage it writes to. The options hold references into `raw`, so
// the object has to stay where it was built for as long as `app` is used. The option pointers
// belong to `app`; they are kept for the options whose count matters.
struct SendCli {
    CLI::App app{"Streams audio to a wrenvox engine: Opus in 20 ms packets, 48 kHz stereo.", "wrenvox-send"};
    RawSend raw;
    CLI::Option* file = nullptr;
    CLI::Option* wav = nullptr;
    CLI::Option* tone = nullptr;
    CLI::Option* stdinSource = nullptr;
    CLI::Option* pin = nullptr;

    SendCli() {
        // Has to come before the options are added, as CLI11 copies these defaults into each
        // option when it is created. With it a repeated option takes its last value: --port 5000
        // --port 6000 means 6000.
        app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        app.set_help_flag("-h,--help", "this text");
        app.add_flag("--version", raw.version, "the version");
        // Keeps CLI11 from rejecting surplus arguments with its own error; runCli is handed the
        // wording for them instead.
        app.allow_extras();
        const auto opt = [&](const char* name, std::string& to, const char* type, const char* text, const char* group) {
            return app.add_option(name, to, text)->type_name(type)->group(group);
        };
        const char* src = "Source (exactly one)";
        file = app.add_option("FILE", raw.wavArg,
                              "an audio file: every WAV flavour (16/24/32-bit integer, float), "
                              "AIFF, FLAC or Ogg; mono, stereo or more; any rate (converted to "
                              "48 kHz)")
                   ->group(src);
        wav = opt("--wav", raw.wav, "FILE", "the same, for a name that begins with -", src);
        tone = opt("--tone", raw.tone, "HZ", "a sine tone on both channels", src);
        stdinSource = app.add_flag("--stdin", raw.stdinSource,
                                   "raw PCM on standard input, e.g. parec --format=s16le --rate=48000 "
                                   "--channels=2 | wrenvox-send --stdin")
                          ->group(src);
        opt("--format", raw.format, "s16le|f32le", "raw sample format (default s16le)", src);
        opt("--channels", raw.channels, "1|2", "raw channels (default 2)", src);
        opt("--rate", raw.rate, "HZ", "raw sample rate (default 48000; others are converted)", src);
        app.add_flag("--loop", raw.loop, "repeat the file")->group(src);
        opt("--amplitude", raw.amplitude, "A", "tone amplitude, 0 to 1 (default 0.5)", src);

        const char* enc = "Encoding";
        opt("--bitrate", raw.bitrate, "BPS", "Opus bitrate, 6000 to 510000 (default 64000)", enc);
        opt("--fec", raw.fec, "PCT", "in-band forward error correction for PCT % expected loss", enc);

        const char* eng = "Engine";
        opt("--host", raw.host, "HOST",
            "the engine's address (default 127.0.0.1): IPv4 only, as the engine speaks "
            "IPv4; a name with both kinds of address uses its IPv4 one",
            eng);
        opt("--port", raw.port, "PORT", "its audio port, UDP (default 47810)", eng);
        opt("--control-port", raw.controlPort, "PORT", "its control port, TCP (default 47811)", eng);
        pin = opt("--pin", raw.pin, "PIN",
                  "pairing PIN; WRENVOX_PIN in the environment does the same and keeps the "
                  "PIN out of the process list",
                  eng);
        opt("--mode", raw.mode, "0|1|2", "latency mode to ask for (jitter target 2, 4 or 8 packets)", eng);
        opt("--timeout", raw.timeout, "MS", "wait for the connection and the hello answer (default 5000)", eng);
        app.add_flag("--no-control", raw.noControl,
                     "skip the control connection: only for an engine without a PIN; one with a PIN drops the "
                     "datagrams, and the sender cannot tell, so it makes no claim of delivery")
            ->group(eng);

        const char* str = "Stream";
        opt("--seq", raw.seq, "N", "first sequence number (default 0), decimal or 0x hex, to test wrap-around", str);
        opt("--seconds", raw.seconds, "S", "stop after S seconds of audio", str);
        opt("--packets", raw.packets, "N", "stop after N packets", str);
        opt("--loss", raw.loss, "PCT", "drop PCT % of the packets", str);
        opt("--reorder", raw.reorder, "PCT", "send PCT % of the packets after their successor", str);
        opt("--duplicate", raw.duplicate, "PCT", "send PCT % of the packets twice", str);
        opt("--jitter", raw.jitter, "MS", "delay each packet by up to MS milliseconds", str);
        opt("--clock-ppm", raw.clockPpm, "N",
            "run the packet clock N parts per million fast (or slow, negative), as "
            "a sender's own crystal would; -20000 to 20000",
            str);
        opt("--seed", raw.seed, "N", "seed for the faults above (default 1): same seed, same run", str);

        app.footer(
            "Options take their value as the next argument or after =, as in --tone=440.\n"
            "Exit codes: 0 done, 1 failure, 2 bad command line, 3 PIN rejected (hello_err),\n"
            "4 connection refused, 5 no answer, 6 control connection lost while streaming.");
    }
};

}  // namespace

// Builds a parser just for its help text, without parsing anything.
std::string sendUsageText() { return SendCli().app.help(); }

// Resets `out` first and fills it as the checks go, so after a false return it may be half set and
// only `error` is of use. Help and version return true before any value is checked: --version
// --port 0 succeeds. A bad value is reported ahead of a missing source, because the source count
// is judged at the end.
bool parseSendOptions(const std::vector<std::string>& args, const char* envPin, SendOptions& out, std::string& error) {
    out = SendOptions{};
    SendCli cli;
    switch (runCli(cli.app, args,
                   "more than one source given; choose one of a file, --tone and --stdin: extra argument ", error)) {
        case CliOutcome::Help: out.help = true; return true;
        case CliOutcome::Failed: return false;
        case CliOutcome::Parsed: break;
    }
    const RawSend& r = cli.raw;
    if (r.version) {
        out.version = true;
        return true;
    }

    // Scratch values shared by the checks below. A failed parse may leave the number of an earlier
    // option in them, so each is used only after its parse succeeded.
    double d = 0;
    unsigned long long u = 0;
    std::string name;
    std::string value;
    // Returns false itself, so a check can report and leave in one statement. --port 0 gives: bad
    // value for --port: "0" (a port from 1 to 65535).
    const auto bad = [&](const char* what) {
        error = "bad value for " + name + ": \"" + value + "\" (" + what + ")";
        return false;
    };
    // Each check runs only for an option that was given; `name` and `value` feed `bad`.
    const auto given = [&](const char* option) {
        // get_option throws for a name that was never added, so the texts passed here must match
        // the definitions in SendCli.
        CLI::Option* o = cli.app.get_option(option);
        // On this path `name` and `value` still hold the previous option, so `bad` may follow only
        // a true result.
        if (o->count() == 0) return false;
        name = option;
        value = o->as<std::string>();
        return true;
    };

    // The sum over all four ways to name a source: a file plus --tone gives 2. It is only judged
    // after the values.
    const size_t sources = cli.file->count() + cli.wav->count() + cli.tone->count() + cli.stdinSource->count();
    if (cli.file->count()) out.wavPath = r.wavArg;
    if (cli.wav->count()) out.wavPath = r.wav;
    // The counts matter when the name is an empty string: the source is still a file, and opening
    // it decides.
    if (!out.wavPath.empty() || cli.file->count() || cli.wav->count()) out.source = SourceKind::Wav;
    if (given("--tone")) {
        // The upper end stays below 24000 Hz, half the 48 kHz sample rate, above which a tone
        // cannot be represented.
        if (!parseNumberInRange(value, 1, 23999, d)) return bad("a frequency from 1 to 23999 Hz");
        out.source = SourceKind::Tone;
        out.toneHz = d;
    }
    // May replace a source set above; the check for more than one source then rejects the line, so
    // the order has no effect.
    if (r.stdinSource) out.source = SourceKind::Stdin;
    if (given("--amplitude")) {
        if (!parseNumberInRange(value, 0, 1, d)) return bad("from 0 to 1");
        out.amplitude = static_cast<float>(d);
    }
    if (given("--format")) {
        if (value == "s16le") out.rawFormat = RawFormat::S16le;
        else if (value == "f32le") out.rawFormat = RawFormat::F32le;
        else return bad("s16le or f32le");
    }
    if (given("--channels")) {
        if (value != "1" && value != "2") return bad("1 or 2");
        out.rawChannels = value == "1" ? 1 : 2;
    }
    if (given("--rate")) {
        // The lower bound comes second because `u` is valid only once the parse has succeeded: 999
        // parses and is then refused.
        if (!parseUnsigned(value, 384000, u) || u < 1000) return bad("a sample rate from 1000 to 384000 Hz");
        out.rawRate = static_cast<int>(u);
    }
    out.loop = r.loop;
    if (given("--bitrate")) {
        if (!parseUnsigned(value, 510000, u) || u < 6000) return bad("6000 to 510000 bit/s");
        out.bitrate = static_cast<int>(u);
    }
    if (given("--fec")) {
        if (!parseUnsigned(value, 100, u)) return bad("a loss rate from 0 to 100 %");
        out.fecPercent = static_cast<int>(u);
    }
    if (given("--host")) {
        if (value.empty()) return bad("an address or host name");
        out.host = value;
    }
    // Both ports share one check; `name`, set by `given`, picks the field to fill. The limit of
    // 65535 also makes the cast to 16 bits exact.
    for (const char* option : {"--port", "--control-port"}) {
        if (!given(option)) continue;
        if (!parseUnsigned(value, 65535, u) || u == 0) return bad("a port from 1 to 65535");
        (name == "--port" ? out.port : out.controlPort) = static_cast<uint16_t>(u);
    }
    // Remembers that the option was present, even with an empty value, so that the environment
    // cannot override it.
    const bool pinGiven = cli.pin->count() > 0;
    if (pinGiven) out.pin = r.pin;
    if (given("--mode")) {
        if (value != "0" && value != "1" && value != "2") return bad("0, 1 or 2");
        // The text is one of three single digits here, so subtracting '0' gives its value: "2"
        // becomes 2.
        out.mode = value[0] - '0';
    }
    if (given("--timeout")) {
        if (!parseUnsigned(value, 600000, u) || u == 0) return bad("1 to 600000 ms");
        out.timeoutMs = static_cast<int>(u);
    }
    out.control = !r.noControl;
    if (given("--seq")) {
        // The limit is the largest 32-bit value, so the cast below loses nothing.
        if (!parseUnsigned(value, 0xFFFFFFFFull, u)) return bad("0 to 4294967295");
        out.firstSeq = static_cast<uint32_t>(u);
    }
    if (given("--seconds")) {
        // The range test lets 0 through, hence the second test; packetLimit takes 0 seconds as no
        // limit.
        if (!parseNumberInRange(value, 0, 1e9, d) || d <= 0) return bad("a positive number of seconds");
        out.seconds = d;
    }
    if (given("--packets")) {
        // The bound is the type's own maximum, so only overflow in the parse can exceed it. 0 is
        // refused because packetLimit reads it as no limit.
        if (!parseUnsigned(value, ~0ull, u) || u == 0) return bad("a positive count");
        out.packets = u;
    }
    for (const char* option : {"--loss", "--reorder", "--duplicate"}) {
        if (!given(option)) continue;
        if (!parseNumberInRange(value, 0, 100, d)) return bad("a percentage from 0 to 100");
        (name == "--loss"      ? out.impair.lossPct
         : name == "--reorder" ? out.impair.reorderPct
                               : out.impair.duplicatePct) = d;
    }
    if (given("--jitter")) {
        if (!parseUnsigned(value, 10000, u)) return bad("0 to 10000 ms");
        out.impair.jitterMs = static_cast<int>(u);
    }
    if (given("--clock-ppm")) {
        // PacedStreamer divides the packet interval by 1 + ppm * 1e-6, which these bounds keep
        // between 0.98 and 1.02: at 20000 a packet is due about every 19.6 ms.
        if (!parseNumberInRange(value, -20000, 20000, d)) return bad("-20000 to 20000 ppm");
        out.clockPpm = d;
    }
    if (given("--seed")) {
        // Unlike a packet count, a seed of 0 is accepted.
        if (!parseUnsigned(value, ~0ull, u)) return bad("an unsigned number");
        out.impair.seed = u;
    }

    if (sources == 0) {
        error = "no source: give a file, --tone HZ or --stdin (see --help)";
        return false;
    }
    if (sources > 1) {
        error = "more than one source given; choose one of a file, --tone and --stdin";
        return false;
    }
    // Exactly one source is certain by now, so out.source can be relied on.
    if (out.loop && out.source != SourceKind::Wav) {
        error = "--loop repeats a file; it does not apply to --tone or --stdin";
        return false;
    }
    // The environment is only a fallback: an unset or empty variable changes nothing, and --pin
    // wins over it.
    if (!pinGiven && envPin && *envPin) out.pin = envPin;
    // A PIN from either place goes through the same check. An empty one is checked only when --pin
    // was given; otherwise it means that no PIN was set.
    if (pinGiven || !out.pin.empty()) {
        std::string why;
        if (!ControlClient::validPin(out.pin, why)) {
            error = std::string("bad PIN: ") + why;
            return false;
        }
    }
    // A given mode is 0 to 2, so a value below 0 means that none was asked for.
    if (!out.control && out.mode >= 0) {
        error = "--mode needs the control connection; drop --no-control";
        return false;
    }
    return true;
}
