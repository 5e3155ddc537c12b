#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audio/loss_deadline.h"

// The PIN given on the command line: the value after the last "--pin" that is not
// the last argument (values are not skipped; other arguments are ignored), or
// nothing when no such "--pin" is there. An explicit empty value is a PIN given.
std::optional<std::string> scanPin(int argc, const char* const* argv);

// The PIN the engine runs with: the command line's when one is given, otherwise
// envPin (the WRENVOX_PIN variable's value, null when unset), otherwise empty.
// The environment keeps the PIN out of the process list that other users can read.
std::string choosePin(const std::optional<std::string>& commandLinePin, const char* envPin);

// True when an argument is "--help" or "-h" and is not the value of a "--pin".
bool wantsHelp(int argc, const char* const* argv);
// True when an argument is "--version" and is not the value of a "--pin".
bool wantsVersion(int argc, const char* const* argv);

// What the scan above passes over in silence, told to the user. `errors` stop
// start-up: a PIN the user meant to give ("--pin=1234", a "--pin" with nothing
// after it) would otherwise leave pairing off without a word. `warnings` name the
// other arguments the engine does not know; those are ignored.
struct ArgumentReport {
    std::vector<std::string> errors;    // whole lines, "[engine] ERROR: ...\n"
    std::vector<std::string> warnings;  // whole lines, "[engine] WARN: ...\n"
};
ArgumentReport checkArguments(int argc, const char* const* argv);

// The value of the last "--loss-decision" that is not a "--pin" value into
// `decision` ("immediate" or "deadline"; unchanged when the option is absent).
// False with an error line for the console when a value is missing or unknown.
bool scanLossDecision(int argc, const char* const* argv, LossDecision& decision, std::string& error);

// The --help text, for standard output.
extern const char* const kUsage;
// The --version line, for standard output.
extern const char* const kVersionLine;
