#pragma once

// Runs a tool's CLI11 parser the way both tools want it (the options themselves
// are each tool's own).

#include <string>
#include <vector>

namespace CLI {
class App;
}

enum class CliOutcome { Parsed, Help, Failed };

// Parses argv[1..] with `app`, which allows extras. Failed leaves a message in
// `error`: an unknown option is named as such, and an argument nobody takes is
// reported as `extraArgument` followed by the argument. A value that is one of the
// app's own options is a forgotten value (CLI11 would take it), and "--opt=" is an
// empty value, never the next argument.
CliOutcome runCli(CLI::App& app, const std::vector<std::string>& args, const std::string& extraArgument,
                  std::string& error);
