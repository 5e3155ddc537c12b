#include "tools/send/send_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <cmath>
#include <cstdlib>

#include "tools/send/control_client.h"
#include "tools/common/number_text.h"

const char* const kSendUsageText =
    "usage: wrenvox-send SOURCE [options]\n"
    "Streams audio to a wrenvox engine: Opus in 20 ms packets, 48 kHz stereo.\n"
    "\n"
    "Source (exactly one):\n"
    "  FILE.wav | --wav FILE   a WAV file: 16-bit integer or 32-bit float, mono or\n"
    "                          stereo, any rate (converted to 48 kHz)\n"
    "  --tone HZ               a sine tone on both channels\n"
    "  --stdin                 raw PCM on standard input, e.g.\n"
    "                          parec --format=s16le --rate=48000 --channels=2 | wrenvox-send --stdin\n"
    "    --format s16le|f32le  raw sample format (default s16le)\n"
    "    --channels 1|2        raw channels (default 2)\n"
    "    --rate HZ             raw sample rate (default 48000; others are converted)\n"
    "  --loop                  repeat the WAV file\n"
    "  --amplitude A           tone amplitude, 0 to 1 (default 0.5)\n"
    "\n"
    "Encoding:\n"
    "  --bitrate BPS           Opus bitrate, 6000 to 510000 (default 64000)\n"
    "  --fec PCT               in-band forward error correction for PCT %% expected loss\n"
    "\n"
    "Engine:\n"
    "  --host HOST             the engine's address (default 127.0.0.1)\n"
    "  --port PORT             its audio port, UDP (default 47810)\n"
    "  --control-port PORT     its control port, TCP (default 47811)\n"
    "  --pin PIN               pairing PIN; WRENVOX_PIN in the environment does the\n"
    "                          same and keeps the PIN out of the process list\n"
    "  --mode 0|1|2            latency mode to ask for (jitter target 2, 4 or 8 packets)\n"
    "  --timeout MS            wait for the connection and the hello answer (default 5000)\n"
    "  --no-control            skip the control connection (an engine without pairing)\n"
    "\n"
    "Stream:\n"
    "  --seq N                 first sequence number (default 0), to test wrap-around\n"
    "  --seconds S             stop after S seconds of audio\n"
    "  --packets N             stop after N packets\n"
    "  --loss PCT              drop PCT %% of the packets\n"
    "  --reorder PCT           send PCT %% of the packets after their successor\n"
    "  --duplicate PCT         send PCT %% of the packets twice\n"
    "  --jitter MS             delay each packet by up to MS milliseconds\n"
    "  --clock-ppm N           run the packet clock N parts per million fast (or slow,\n"
    "                          negative), as a sender's own crystal would; -20000 to 20000\n"
    "  --seed N                seed for the faults above (default 1): same seed, same run\n"
    "  --help                  this text\n"
    "\n"
    "Exit codes: 0 done, 1 failure, 2 bad command line, 3 PIN rejected (hello_err),\n"
    "4 connection refused, 5 no answer, 6 control connection lost while streaming.\n";

namespace {

bool parseUnsigned(const std::string& text, unsigned long long hi, unsigned long long& out) {
    if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return false;
    char* end = nullptr;
    errno = 0;
    // Decimal, or hexadecimal after 0x; a leading zero does not mean octal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = text.c_str() + (hex ? 2 : 0);
    if (!std::isxdigit(static_cast<unsigned char>(*digits))) return false;  // strtoull would take a sign
    const unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

bool parseSendOptions(const std::vector<std::string>& args, const char* envPin, SendOptions& out, std::string& error) {
    out = SendOptions{};
    bool pinGiven = false;
    int sources = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            out.help = true;
            return true;
        }
        if (a == "--loop") {
            out.loop = true;
            continue;
        }
        if (a == "--stdin") {
            out.source = SourceKind::Stdin;
            ++sources;
            continue;
        }
        if (a == "--no-control") {
            out.control = false;
            continue;
        }
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            static const char* const kWithValue[] = {
                "--wav", "--tone", "--amplitude", "--format", "--channels", "--rate", "--bitrate", "--fec",
                "--host", "--port", "--control-port", "--pin", "--mode", "--timeout", "--seq", "--seconds",
                "--packets", "--loss", "--reorder", "--duplicate", "--jitter", "--seed", "--clock-ppm"};
            if (std::find(std::begin(kWithValue), std::end(kWithValue), a) == std::end(kWithValue)) {
                error = "unknown option " + a + " (see --help)";
                return false;
            }
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            const std::string& v = args[++i];
            double d = 0;
            unsigned long long u = 0;
            const auto bad = [&](const char* what) {
                error = "bad value for " + a + ": \"" + v + "\" (" + what + ")";
                return false;
            };
            if (a == "--wav") {
                out.source = SourceKind::Wav;
                out.wavPath = v;
                ++sources;
            } else if (a == "--tone") {
                if (!parseNumberInRange(v, 1, 23999, d)) return bad("a frequency from 1 to 23999 Hz");
                out.source = SourceKind::Tone;
                out.toneHz = d;
                ++sources;
            } else if (a == "--amplitude") {
                if (!parseNumberInRange(v, 0, 1, d)) return bad("from 0 to 1");
                out.amplitude = static_cast<float>(d);
            } else if (a == "--format") {
                if (v == "s16le") out.rawFormat = RawFormat::S16le;
                else if (v == "f32le") out.rawFormat = RawFormat::F32le;
                else return bad("s16le or f32le");
            } else if (a == "--channels") {
                if (v != "1" && v != "2") return bad("1 or 2");
                out.rawChannels = v == "1" ? 1 : 2;
            } else if (a == "--rate") {
                if (!parseUnsigned(v, 384000, u) || u < 1000) return bad("a sample rate from 1000 to 384000 Hz");
                out.rawRate = static_cast<int>(u);
            } else if (a == "--bitrate") {
                if (!parseUnsigned(v, 510000, u) || u < 6000) return bad("6000 to 510000 bit/s");
                out.bitrate = static_cast<int>(u);
            } else if (a == "--fec") {
                if (!parseUnsigned(v, 100, u)) return bad("a loss rate from 0 to 100 %");
                out.fecPercent = static_cast<int>(u);
            } else if (a == "--host") {
                if (v.empty()) return bad("an address or host name");
                out.host = v;
            } else if (a == "--port" || a == "--control-port") {
                if (!parseUnsigned(v, 65535, u) || u == 0) return bad("a port from 1 to 65535");
                (a == "--port" ? out.port : out.controlPort) = static_cast<uint16_t>(u);
            } else if (a == "--pin") {
                out.pin = v;
                pinGiven = true;
            } else if (a == "--mode") {
                if (v != "0" && v != "1" && v != "2") return bad("0, 1 or 2");
                out.mode = v[0] - '0';
            } else if (a == "--timeout") {
                if (!parseUnsigned(v, 600000, u) || u == 0) return bad("1 to 600000 ms");
                out.timeoutMs = static_cast<int>(u);
            } else if (a == "--seq") {
                if (!parseUnsigned(v, 0xFFFFFFFFull, u)) return bad("0 to 4294967295");
                out.firstSeq = static_cast<uint32_t>(u);
            } else if (a == "--seconds") {
                if (!parseNumberInRange(v, 0, 1e9, d) || d <= 0) return bad("a positive number of seconds");
                out.seconds = d;
            } else if (a == "--packets") {
                if (!parseUnsigned(v, ~0ull, u) || u == 0) return bad("a positive count");
                out.packets = u;
            } else if (a == "--loss" || a == "--reorder" || a == "--duplicate") {
                if (!parseNumberInRange(v, 0, 100, d)) return bad("a percentage from 0 to 100");
                (a == "--loss" ? out.impair.lossPct : a == "--reorder" ? out.impair.reorderPct : out.impair.duplicatePct) = d;
            } else if (a == "--jitter") {
                if (!parseUnsigned(v, 10000, u)) return bad("0 to 10000 ms");
                out.impair.jitterMs = static_cast<int>(u);
            } else if (a == "--clock-ppm") {
                if (!parseNumberInRange(v, -20000, 20000, d)) return bad("-20000 to 20000 ppm");
                out.clockPpm = d;
            } else if (a == "--seed") {
                if (!parseUnsigned(v, ~0ull, u)) return bad("an unsigned number");
                out.impair.seed = u;
            }
            continue;
        }
        if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a + " (see --help)";
            return false;
        }
        out.source = SourceKind::Wav;
        out.wavPath = a;
        ++sources;
    }
    if (sources == 0) {
        error = "no source: give a WAV file, --tone HZ or --stdin (see --help)";
        return false;
    }
    if (sources > 1) {
        error = "more than one source given; choose one of a WAV file, --tone and --stdin";
        return false;
    }
    if (out.loop && out.source != SourceKind::Wav) {
        error = "--loop repeats a WAV file; it does not apply to --tone or --stdin";
        return false;
    }
    if (!pinGiven && envPin && *envPin) out.pin = envPin;
    if (pinGiven || !out.pin.empty()) {
        std::string why;
        if (!ControlClient::validPin(out.pin, why)) {
            error = std::string("bad PIN: ") + why;
            return false;
        }
    }
    if (!out.control && out.mode >= 0) {
        error = "--mode needs the control connection; drop --no-control";
        return false;
    }
    return true;
}
