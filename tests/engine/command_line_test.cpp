#include <gtest/gtest.h>

#include <vector>

#include "engine/command_line.h"

namespace {

TEST(ScanPin, TakesTheValueAfterTheLastUsableOption) {
    struct Case {
        std::vector<const char*> args;
        const char* pin;
    } const cases[] = {
        {{"engine"}, ""},
        {{"engine", "--pin", "1234"}, "1234"},
        {{"engine", "--pin", "1", "--pin", "2"}, "2"},
        {{"engine", "--pin"}, ""},                         // last position: no value
        {{"engine", "--pin", "9", "--pin"}, "9"},          // a trailing --pin changes nothing
        {{"engine", "--pin", ""}, ""},                     // empty value: pairing off
        {{"engine", "--pin", "--pin", "x"}, "x"},          // the value is scanned as an option too
        {{"engine", "--pin", "--pin"}, "--pin"},
        {{"engine", "--PIN", "1", "-pin", "2", "x"}, ""},  // case-sensitive, exact
        {{"engine", "other", "--pin", "55", "extra"}, "55"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (auto* a : c.args) joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(scanPin(static_cast<int>(c.args.size()), c.args.data()), c.pin);
    }
}

}  // namespace
