/*
 * Wraps a CLI11 parse with a pass over the arguments before it and a look at the leftovers after
 * it. prepare() pairs each option that takes a value with that value, stops on a forgotten one and
 * reverses the list; runCli() then parses and turns exceptions and unclaimed arguments into one
 * outcome and message.
 */
#include "tools/common/cli_parse.h"

#include <CLI/CLI.hpp>

namespace {

bool takesValue(const CLI::App& app, const std::string& name) {
    const CLI::Option* o = app.get_option_no_throw(name);
    // Flags expect no value, and a positional is excluded so that an argument equal to its name
    // does not claim the next one.
    return o && o->get_expected_min() > 0 && !o->get_positional();
}

bool isOwnOption(const CLI::App& app, const std::string& a) {
    // Other single-dash arguments are not counted, so a negative number such as -6 can still be a
    // value.
    if (a == "-h") return true;
    return a.rfind("--", 0) == 0 && app.get_option_no_throw(a.substr(0, a.find('='))) != nullptr;
}

// CLI11 wants the arguments last first.
bool prepare(const CLI::App& app, const std::vector<std::string>& args, std::vector<std::string>& reversed,
             std::string& error) {
    std::vector<std::string> split;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() > 3 && a.back() == '=' && takesValue(app, a.substr(0, a.size() - 1))) {
            split.push_back(a.substr(0, a.size() - 1));
            split.push_back("");
            continue;
        }
        split.push_back(a);
        if (!takesValue(app, a)) continue;
        if (i + 1 >= args.size() || isOwnOption(app, args[i + 1])) {
            error = a + " needs a value" + (i + 1 < args.size() ? " before " + args[i + 1] : std::string()) +
                    " (see --help)";
            return false;
        }
        // Advancing i here keeps the value from being examined as an option itself.
        split.push_back(args[++i]);
    }
    reversed.assign(split.rbegin(), split.rend());
    return true;
}

}  // namespace

CliOutcome runCli(CLI::App& app, const std::vector<std::string>& args, const std::string& extraArgument,
                  std::string& error) {
    std::vector<std::string> reversed;
    if (!prepare(app, args, reversed, error)) return CliOutcome::Failed;
    try {
        // CallForHelp derives from ParseError, so it has to be caught first or help would be
        // reported as a failure.
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return CliOutcome::Help;
    } catch (const CLI::ParseError& e) {
        error = std::string(e.what()) + " (see --help)";
        return CliOutcome::Failed;
    }
    const std::vector<std::string> extras = app.remaining();
    if (extras.empty()) return CliOutcome::Parsed;
    const std::string& a = extras.front();
    if (a.size() > 1 && a[0] == '-') {
        error = "unknown option " + a.substr(0, a.find('=')) + " (see --help)";
    } else {
        error = extraArgument + a;
    }
    return CliOutcome::Failed;
}
