#include "engine/command_line.h"

#include <cstring>

std::optional<std::string> scanPin(int argc, const char* const* argv) {
    std::optional<std::string> pin;
    for (int i = 1; i <= argc - 2; ++i) {
        if (std::strcmp(argv[i], "--pin") == 0) pin = argv[i + 1];
    }
    return pin;
}

std::string choosePin(const std::optional<std::string>& commandLinePin, const char* envPin) {
    if (commandLinePin) return *commandLinePin;
    return envPin ? envPin : "";
}

bool wantsHelp(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const bool help = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
        const bool pinValue = i > 1 && std::strcmp(argv[i - 1], "--pin") == 0;
        if (help && !pinValue) return true;
    }
    return false;
}

bool scanLossDecision(int argc, const char* const* argv, LossDecision& decision, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--loss-decision") != 0) continue;
        if (i > 1 && std::strcmp(argv[i - 1], "--pin") == 0) continue;
        if (i + 1 >= argc) {
            error = "[engine] ERROR: --loss-decision needs a value: immediate or deadline\n";
            return false;
        }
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
    "  --help      Show this text and exit.\n"
    "\n"
    "Environment:\n"
    "  WRENVOX_PIN  The pairing PIN when no --pin is given (--pin wins, even an\n"
    "               empty one). Other local users can read a command line but not\n"
    "               this variable, so prefer it on shared machines.\n";
