/*
 * Runs the engine's argument functions over tables of argument lists and compares each row's
 * result. The PIN is scanned from the command line, then weighed against the environment; the loss
 * decision, help and version scans must not mistake a PIN for their own option. checkArguments
 * judges the same kind of list separately, sorting faults into errors and ignored words.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/command_line.h"

namespace {

// Brackets keep an empty argument visible in a failure trace, where it shows as [].
std::string joined(const std::vector<const char*>& args) {
    std::string s;
    for (auto* a : args) s += std::string("[") + a + "] ";
    return s;
}

// An absent PIN and an empty one are different results, hence the optional. The scan tries each
// position as an option: in --pin --pin x, position 1 yields "--pin", position 2 yields "x", and
// the later value wins.
TEST(ScanPin, TakesTheValueAfterTheLastUsableOption) {
    const std::optional<std::string> none;
    struct Case {
        std::vector<const char*> args;
        std::optional<std::string> pin;
    } const cases[] = {
        {{"engine"}, none},
        {{"engine", "--pin", "1234"}, "1234"},
        {{"engine", "--pin", "1", "--pin", "2"}, "2"},
        {{"engine", "--pin"}, none},               // last position: no value
        {{"engine", "--pin", "9", "--pin"}, "9"},  // a trailing --pin changes nothing
        {{"engine", "--pin", ""}, ""},             // empty value: given, pairing off
        {{"engine", "--pin", "--pin", "x"}, "x"},  // the value is scanned as an option too
        {{"engine", "--pin", "--pin"}, "--pin"},
        {{"engine", "--PIN", "1", "-pin", "2", "x"}, none},  // case-sensitive, exact
        {{"engine", "other", "--pin", "55", "extra"}, "55"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // The vector has no null pointer after its last element, unlike main's argv, so the count
        // is the sole bound on reading.
        EXPECT_EQ(scanPin(static_cast<int>(c.args.size()), c.args.data()), c.pin);
    }
}

// Only an absent command-line value lets the environment decide: none with "4321" gives "4321",
// while an empty value with "4321" gives an empty PIN.
TEST(ChoosePin, CommandLineWinsOverTheEnvironmentEvenWhenEmpty) {
    const std::optional<std::string> none;
    struct Case {
        std::optional<std::string> commandLine;
        const char* env;
        const char* pin;
    } const cases[] = {
        {none, nullptr, ""},      {none, "4321", "4321"}, {none, "", ""},
        {"1234", "4321", "1234"}, {"", "4321", ""},       {"1234", nullptr, "1234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.commandLine.value_or("<none>")) + " / " + (c.env ? c.env : "<unset>"));
        EXPECT_EQ(choosePin(c.commandLine, c.env), c.pin);
    }
}

// The value of --pin is skipped here, unlike in scanPin: --pin --help consumes the second word,
// while --pin 12 --help goes on after 12 and finds the flag.
TEST(WantsHelp, RecognisesHelpButNotAsThePinValue) {
    struct Case {
        std::vector<const char*> args;
        bool help;
    } const cases[] = {
        {{"engine"}, false},
        {{"engine", "--help"}, true},
        {{"engine", "-h"}, true},
        {{"engine", "--pin", "12", "--help"}, true},
        {{"engine", "--pin", "--help"}, false},  // the PIN is "--help"
        {{"engine", "--HELP"}, false},
        {{"engine", "help"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        EXPECT_EQ(wantsHelp(static_cast<int>(c.args.size()), c.args.data()), c.help);
    }
}

// The last valid choice wins, so immediate followed by deadline ends as Deadline. When
// --loss-decision is itself the PIN, the word after it chooses nothing.
TEST(ScanLossDecision, DefaultsToTheDeadlineAndRejectsWhatItDoesNotKnow) {
    const auto D = LossDecision::Deadline, I = LossDecision::Immediate;
    struct Case {
        std::vector<const char*> args;
        bool ok;
        LossDecision decision;
        const char* error;
    } const cases[] = {
        {{"engine"}, true, D, ""},
        {{"engine", "--loss-decision", "immediate"}, true, I, ""},
        {{"engine", "--loss-decision", "immediate", "--loss-decision", "deadline"}, true, D, ""},
        {{"engine", "--pin", "--loss-decision", "immediate"}, true, D, ""},  // the PIN is "--loss-decision"
        {{"engine", "--loss-decision", "immediate", "--pin", "1"}, true, I, ""},
        {{"engine", "--loss-decision"},
         false,
         D,
         "[engine] ERROR: --loss-decision needs a value: immediate or deadline\n"},
        {{"engine", "--loss-decision", "Immediate"},
         false,
         D,
         "[engine] ERROR: --loss-decision must be immediate or deadline, not \"Immediate\"\n"},
        {{"engine", "--loss-decision", ""},
         false,
         D,
         "[engine] ERROR: --loss-decision must be immediate or deadline, not \"\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // The decision goes in already set to the default, and the failing rows expect to find
        // Deadline there afterwards.
        LossDecision decision = D;
        std::string error;
        EXPECT_EQ(scanLossDecision(static_cast<int>(c.args.size()), c.args.data(), decision, error), c.ok);
        EXPECT_EQ(decision, c.decision);
        EXPECT_EQ(error, c.error);
    }
}

// Stricter than the scan: scanPin returns "--pin" for --pin --pin, but here that is an error.
// Faults add up, so --pin=1 --pin gives two. Unknown words only warn, and a --pin 2 after them
// still counts as option and value.
TEST(CheckArguments, RefusesAPinThatWouldBeLostAndNamesWhatIsIgnored) {
    struct Case {
        std::vector<const char*> args;
        size_t errors;
        std::vector<std::string> ignored;  // the arguments named in warnings, in order
    } const cases[] = {
        {{"engine"}, 0, {}},
        {{"engine", "--pin", "1234", "--help", "-h", "--version"}, 0, {}},
        {{"engine", "--pin", "--pin=x", "--pin", "y"}, 0, {}},  // "--pin=x" is the first PIN's value
        {{"engine", "--pin", "--weird"}, 0, {}},                // a PIN may look like an option
        {{"engine", "--pin=1234"}, 1, {}},
        {{"engine", "--pin="}, 1, {}},
        {{"engine", "--pin"}, 1, {}},
        {{"engine", "--pin", "5", "--pin"}, 1, {}},
        {{"engine", "--pin", "--pin"}, 1, {}},  // the last --pin reads as a value, but nobody means that
        {{"engine", "--pin=1", "--pin"}, 2, {}},
        {{"engine", "x", "--PIN", "1", "-pin", "--pin", "2"}, 0, {"x", "--PIN", "1", "-pin"}},
        {{"engine", "--pin", ""}, 0, {}},
        {{"engine", "--loss-decision", "immediate", "y"}, 0, {"y"}},  // the option and its value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const ArgumentReport r = checkArguments(static_cast<int>(c.args.size()), c.args.data());
        EXPECT_EQ(r.errors.size(), c.errors);
        for (const std::string& e : r.errors) {
            EXPECT_EQ(e.rfind("[engine] ERROR: ", 0), 0u) << e;
            EXPECT_NE(e.find("--pin 1234"), std::string::npos) << "shows the right form: " << e;
            // The sample form has a space before 1234, so "=1234" could come only from repeating
            // the user's argument.
            EXPECT_EQ(e.find("=1234"), std::string::npos) << "never echoes the PIN: " << e;
        }
        // Stops here on a mismatch, since the loop below indexes warnings by the expected count.
        ASSERT_EQ(r.warnings.size(), c.ignored.size());
        for (size_t i = 0; i < c.ignored.size(); ++i) {
            EXPECT_EQ(
                r.warnings[i],
                "[engine] WARN: ignoring unknown argument \"" + c.ignored[i] +
                    "\" (the engine takes --pin PIN, --loss-decision immediate|deadline, --help and --version)\n");
        }
    }
}

TEST(WantsVersion, RecognisesVersionButNotAsThePinValue) {
    const char* plain[] = {"engine", "--version"};
    const char* asPin[] = {"engine", "--pin", "--version"};
    EXPECT_TRUE(wantsVersion(2, plain));
    EXPECT_FALSE(wantsVersion(3, asPin));
    EXPECT_EQ(std::string(kVersionLine).rfind("wrenvox-engine ", 0), 0u);
}

// Looks for substrings, so the layout may change while these option names must stay.
TEST(Usage, NamesTheOptionsAndTheEnvironmentVariable) {
    const std::string usage = kUsage;
    EXPECT_NE(usage.find("--pin PIN"), std::string::npos);
    EXPECT_NE(usage.find("--loss-decision immediate|deadline"), std::string::npos);
    EXPECT_NE(usage.find("WRENVOX_PIN"), std::string::npos);
    EXPECT_NE(usage.find("-h, --help"), std::string::npos);
    EXPECT_NE(usage.find("--version"), std::string::npos);
}

}  // namespace
