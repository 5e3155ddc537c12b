/*
 * Turns argv and the WRENVOX_PIN value into settings and console messages. Separate left-to-right
 * scans, which share no state, look for the PIN, for help or version, for arguments to complain
 * about and for the loss decision. They print nothing: messages go back as whole lines for the
 * caller to write. Because each scan decides for itself which words are option values, a new
 * option has to be made known to checkArguments() too, or it is warned about as unknown.
 */
#include "engine/command_line.h"

#include <cstring>

#include "wrenvox_version.h"

namespace {

// Index 1 has only the program name before it, so a value can start at index 2 at the earliest.
bool isPinValue(int i, const char* const* argv) { return i > 1 && std::strcmp(argv[i - 1], "--pin") == 0; }

bool hasOption(int argc, const char* const* argv, const char* a, const char* b) {
    for (int i = 1; i < argc; ++i) {
        // b is null for an option without a short form, and strcmp must not be given null.
        const bool match = std::strcmp(argv[i], a) == 0 || (b && std::strcmp(argv[i], b) == 0);
        if (match && !isPinValue(i, argv)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> scanPin(int argc, const char* const* argv) {
    std::optional<std::string> pin;
    // Stopping at argc - 2 keeps argv[i + 1] a real argument. There is no break, so the last one
    // wins: "--pin --pin 1234" first yields "--pin", then "1234".
    for (int i = 1; i <= argc - 2; ++i) {
        if (std::strcmp(argv[i], "--pin") == 0) pin = argv[i + 1];
    }
    return pin;
}

std::string choosePin(const std::optional<std::string>& commandLinePin, const char* envPin) {
    if (commandLinePin) return *commandLinePin;
    return envPin ? envPin : "";
}

bool wantsHelp(int argc, const char* const* argv) { return hasOption(argc, argv, "--help", "-h"); }

bool wantsVersion(int argc, const char* const* argv) { return hasOption(argc, argv, "--version", nullptr); }

// Gathers every complaint instead of stopping at the first, so one run shows them all.
ArgumentReport checkArguments(int argc, const char* const* argv) {
    ArgumentReport report;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i == argc - 1 && a == "--pin") {
            // Also when it is itself the value of a --pin: nobody means "--pin" as a PIN.
            report.errors.push_back(
                "[engine] ERROR: --pin is the last argument and has no PIN after it; give it as --pin 1234 "
                "(not starting without the pairing asked for)\n");
            continue;
        }
        // Skipping the value also keeps the PIN out of the unknown-argument warning below, which
        // quotes its argument.
        if (isPinValue(i, argv)) continue;
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        if (a.rfind("--pin=", 0) == 0) {
            // The PIN itself is never echoed: it may be on a screen others can see.
            report.errors.push_back(
                "[engine] ERROR: argument \"--pin=...\" is not understood: give the PIN as the next argument, "
                "as in --pin 1234 (not starting without the pairing asked for)\n");
            continue;
        }
        if (a == "--pin" || a == "--help" || a == "-h" || a == "--version") continue;
        if (a == "--loss-decision") {
            ++i;  // its value, which scanLossDecision() judges
            continue;
        }
        report.warnings.push_back(
            "[engine] WARN: ignoring unknown argument \"" + a +
            "\" (the engine takes --pin PIN, --loss-decision immediate|deadline, --help and --version)\n");
    }
    return report;
}

// Each valid value is stored as it is met, so after "immediate" and then a bad value, decision is
// already changed when false comes back.
bool scanLossDecision(int argc, const char* const* argv, LossDecision& decision, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--loss-decision") != 0) continue;
        if (i > 1 && std::strcmp(argv[i - 1], "--pin") == 0) continue;
        if (i + 1 >= argc) {
            error = "[engine] ERROR: --loss-decision needs a value: immediate or deadline\n";
            return false;
        }
        // Stepping onto the value here keeps the loop from testing it as an option.
        const char* value = argv[++i];
        if (std::strcmp(value, "immediate") == 0) {
            decision = LossDecision::Immediate;
        } else if (std::strcmp(value, "deadline") == 0) {
            decision = LossDecision::Deadline;
        } else {
            error = std::string("[engine] ERROR: --loss-decision must be immediate or deadline, not \"") + value +
                    "\"\n";
            return false;
        }
    }
    return true;
}

// Literals are joined at compile time, so WRENVOX_VERSION must be a string literal. The header's
// extern declaration gives these constants external linkage.
const char* const kVersionLine = "wrenvox-engine " WRENVOX_VERSION "\n";

// The port numbers repeat kUdpAudioPort and kControlPort from engine.cpp by hand; change them
// together.
const char* const kUsage =
    "Usage: wrenvox-engine [--pin PIN]\n"
    "\n"
    "Receives an Opus audio stream on UDP port 47810, takes control connections on\n"
    "TCP port 47811, and writes the decoded audio to the shared-memory ring and the\n"
    "virtual audio cable. Stop it with Ctrl+C.\n"
    "\n"
    "Options:\n"
    "  --pin PIN   Pairing PIN: control clients must send it in their hello, and\n"
    "              audio is then accepted only from the address of a paired client.\n"
    "              An empty PIN turns pairing off.\n"
    "  --loss-decision immediate|deadline\n"
    "              When a missing packet is given up and concealed. deadline (the\n"
    "              default): once the audio queued for the cable no longer covers\n"
    "              more waiting, so that a packet overtaken by a later one still\n"
    "              plays if it arrives in time. immediate: as soon as a later\n"
    "              packet has arrived.\n"
    "  -h, --help  Show this text and exit.\n"
    "  --version   Print the version and exit.\n"
    "\n"
    "Write the PIN as a separate argument (--pin 1234): \"--pin=1234\" and a --pin\n"
    "with nothing after it stop start-up with an error rather than run unpaired.\n"
    "Other arguments are ignored with a warning.\n"
    "\n"
    "Environment:\n"
    "  WRENVOX_PIN  The pairing PIN when no --pin is given (--pin wins, even an\n"
    "               empty one). Other local users can read a command line but not\n"
    "               this variable, so prefer it on shared machines.\n";
