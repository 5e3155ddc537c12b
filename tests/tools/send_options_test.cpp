/*
 * Drives the command-line parsers of the sender and the meter with argument lists, then checks the
 * options they fill in or the reason they refuse. The sender's parser is handed the environment's
 * PIN as an argument, null for none, so the tests do not depend on the real environment. Refusals
 * are tables that pair arguments with a piece of text the error must contain, which leaves the
 * rest of its wording free.
 */
#include <gtest/gtest.h>

#include "tools/meter/meter_options.h"
#include "tools/send/send_options.h"

namespace {

TEST(SendOptions, ParsesAFullCommandLine) {
    SendOptions o;
    std::string error;
    ASSERT_TRUE(parseSendOptions(
        {"--tone",      "440.5",      "--bitrate",      "96000", "--fec",     "10",    "--host",      "10.0.0.2",
         "--port",      "5000",       "--control-port", "5001",  "--pin",     "12 34", "--mode",      "2",
         "--seq",       "0xFFFFFFF0", "--loss",         "5",     "--reorder", "2.5",   "--duplicate", "1",
         "--jitter",    "30",         "--seed",         "42",    "--seconds", "1.5",   "--packets",   "7",
         "--clock-ppm", "-500.5"},
        nullptr, o, error))
        << error;
    EXPECT_EQ(o.source, SourceKind::Tone);
    EXPECT_DOUBLE_EQ(o.toneHz, 440.5);
    EXPECT_EQ(o.bitrate, 96000);
    EXPECT_EQ(o.fecPercent, 10);
    EXPECT_EQ(o.host, "10.0.0.2");
    EXPECT_EQ(o.port, 5000);
    EXPECT_EQ(o.controlPort, 5001);
    // The space inside the PIN is kept.
    EXPECT_EQ(o.pin, "12 34");
    EXPECT_EQ(o.mode, 2);
    // 16 below the wrap of a 32-bit number, so the value must not pass through a signed 32-bit
    // type on its way.
    EXPECT_EQ(o.firstSeq, 0xFFFFFFF0u);
    EXPECT_DOUBLE_EQ(o.impair.lossPct, 5);
    EXPECT_DOUBLE_EQ(o.impair.reorderPct, 2.5);
    EXPECT_DOUBLE_EQ(o.impair.duplicatePct, 1);
    EXPECT_EQ(o.impair.jitterMs, 30);
    EXPECT_EQ(o.impair.seed, 42u);
    EXPECT_DOUBLE_EQ(o.seconds, 1.5);
    EXPECT_EQ(o.packets, 7u);
    // The value starts with a dash and must still be taken as a number, not as an option.
    EXPECT_DOUBLE_EQ(o.clockPpm, -500.5);
}

TEST(SendOptions, DefaultsAndSources) {
    SendOptions o;
    std::string error;
    ASSERT_TRUE(parseSendOptions({"song.wav", "--loop"}, nullptr, o, error)) << error;
    EXPECT_EQ(o.source, SourceKind::Wav);
    EXPECT_EQ(o.wavPath, "song.wav");
    EXPECT_TRUE(o.loop);
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 47810);
    EXPECT_EQ(o.controlPort, 47811);
    EXPECT_EQ(o.bitrate, 64000);
    // -1 marks that no --mode was given, as 0 is a mode of its own.
    EXPECT_EQ(o.mode, -1);
    EXPECT_TRUE(o.control);
    // The options still hold song.wav and --loop from the parse before. This one must start
    // afresh, or the file would count as a second source beside --stdin.
    ASSERT_TRUE(
        parseSendOptions({"--stdin", "--format", "f32le", "--channels", "1", "--rate", "44100"}, nullptr, o, error));
    EXPECT_EQ(o.source, SourceKind::Stdin);
    EXPECT_EQ(o.rawFormat, RawFormat::F32le);
    EXPECT_EQ(o.rawChannels, 1);
    EXPECT_EQ(o.rawRate, 44100);
    // A parser that guesses the base from the prefix would read 010 as octal 8; here just 0x
    // changes the base.
    ASSERT_TRUE(parseSendOptions({"--tone", "1", "--seq", "010"}, nullptr, o, error));
    EXPECT_EQ(o.firstSeq, 10u) << "decimal, not octal";
    ASSERT_TRUE(parseSendOptions({"--tone", "1", "--help"}, nullptr, o, error));
    EXPECT_TRUE(o.help);
}

TEST(SendOptions, TakesValuesAfterAnEqualsSignAndNeverAnOptionAsAValue) {
    SendOptions o;
    std::string error;
    ASSERT_TRUE(parseSendOptions({"--tone=440", "--pin=12", "--mode=2", "--seq=0x10"}, nullptr, o, error)) << error;
    EXPECT_DOUBLE_EQ(o.toneHz, 440);
    EXPECT_EQ(o.pin, "12");
    EXPECT_EQ(o.mode, 2);
    EXPECT_EQ(o.firstSeq, 16u);
    // The word after an option is refused as its value when it is itself a known option. --odd is
    // not one, so it becomes the PIN, while --packets and --help in the table below are refused.
    ASSERT_TRUE(parseSendOptions({"--tone", "1", "--pin", "--odd"}, nullptr, o, error)) << error;
    EXPECT_EQ(o.pin, "--odd") << "a PIN may look like an option that does not exist";
    // --version is accepted without a source, although an empty command line is refused for
    // lacking one.
    ASSERT_TRUE(parseSendOptions({"--version"}, nullptr, o, error)) << error;
    EXPECT_TRUE(o.version);
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--tone", "--packets", "5"}, "--tone needs a value before --packets"},
        {{"--tone", "1", "--pin=", "--packets", "5"}, "bad PIN"},  // empty, not "--packets"
        {{"--tone", "1", "--pin", "--help"}, "--pin needs a value before --help"},
        {{"--tone=440", "--frobnicate=3"}, "unknown option --frobnicate"},
        {{"a.wav", "b.wav"}, "more than one source"},
    };
    // A missing value must be reported as such: were --packets swallowed as the tone's value, the
    // error would speak of a bad number instead.
    for (const auto& c : cases) {
        EXPECT_FALSE(parseSendOptions(c.args, nullptr, o, error)) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << "wanted \"" << c.reason << "\", got: " << error;
    }
}

TEST(SendOptions, HelpIsGroupedAndNamesEveryOption) {
    const std::string help = sendUsageText();
    for (const char* text : {"Usage: wrenvox-send", "Source (exactly one):", "Engine:", "-h,--help", "--version",
                             "--tone HZ", "IPv4 only", "makes no claim of delivery", "PCT % expected loss"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
    // A doubled percent sign is an escape for format strings and must not reach the reader of the
    // help.
    EXPECT_EQ(help.find("%%"), std::string::npos);
}

TEST(SendOptions, PinComesFromTheEnvironmentUnlessGiven) {
    SendOptions o;
    std::string error;
    ASSERT_TRUE(parseSendOptions({"--tone", "440"}, "4711", o, error));
    EXPECT_EQ(o.pin, "4711");
    // The option wins over the environment, which still offers 4711.
    ASSERT_TRUE(parseSendOptions({"--tone", "440", "--pin", "9"}, "4711", o, error));
    EXPECT_EQ(o.pin, "9");
    // An empty value from the environment counts as no PIN, whereas an empty --pin is refused as a
    // bad one. The 9 of the parse before must be gone too.
    ASSERT_TRUE(parseSendOptions({"--tone", "440"}, "", o, error));
    EXPECT_EQ(o.pin, "");
}

TEST(SendOptions, RefusesBadCommandLinesWithAReason) {
    // Several cases sit just past a limit: 4294967296 is 2^32, one more than a 32-bit sequence
    // number holds, and 101 is one over a full percentage. Others end in characters a lenient
    // parser would ignore, such as 64k and 1e. The signed ones matter because strtoul accepts a
    // minus sign and wraps the value, which would turn -1 into a huge number instead of an error.
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{}, "no source"},
        {{"a.wav", "--tone", "440"}, "more than one source"},
        {{"--tone"}, "needs a value"},
        {{"--tone", "0"}, "--tone"},
        {{"--tone", "abc"}, "--tone"},
        {{"--tone", "440", "--bitrate", "64k"}, "--bitrate"},
        {{"--tone", "440", "--bitrate", "1000"}, "--bitrate"},
        {{"--tone", "440", "--port", "70000"}, "--port"},
        {{"--tone", "440", "--control-port", "0"}, "--control-port"},
        {{"--tone", "440", "--mode", "3"}, "--mode"},
        {{"--tone", "440", "--seq", "-1"}, "--seq"},
        {{"--tone", "440", "--seq", "4294967296"}, "--seq"},
        {{"--tone", "440", "--seq", "0x"}, "--seq"},
        {{"--tone", "440", "--seq", "0x-5"}, "--seq"},
        {{"--tone", "440", "--seed", "0x-5"}, "--seed"},
        {{"--tone", "440", "--loss", "101"}, "--loss"},
        {{"--tone", "440", "--clock-ppm", "20001"}, "--clock-ppm"},
        {{"--tone", "440", "--clock-ppm", "1e"}, "--clock-ppm"},
        {{"--tone", "440", "--seconds", "0"}, "--seconds"},
        {{"--tone", "440", "--format", "s24le"}, "--format"},
        {{"--tone", "440", "--loop"}, "--loop"},
        {{"--tone", "440", "--frobnicate", "1"}, "unknown option --frobnicate"},
        {{"--tone", "440", "--frobnicate"}, "unknown option --frobnicate"},
        {{"--tone", "440", "-x"}, "unknown option -x"},
        {{"--tone", "440", "--no-control", "--mode", "1"}, "--mode needs the control connection"},
        {{"--tone", "440", "--pin", ""}, "bad PIN"},
        // A quote would end the value early; a newline would start a second control line.
        {{"--tone", "440", "--pin", "12\"34"}, "double quote"},
        {{"--tone", "440", "--pin", "12\n{\"t\":\"mode\",\"mode\":0}"}, "control characters"},
    };
    for (const auto& c : cases) {
        // Options and error are new for each case, so a reason left over from the case before
        // cannot make this one pass.
        SendOptions o;
        std::string error;
        EXPECT_FALSE(parseSendOptions(c.args, nullptr, o, error)) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << "wanted \"" << c.reason << "\", got: " << error;
    }
    SendOptions o;
    std::string error;
    // A PIN from the environment must meet the same rules as one from the command line, since it
    // ends up in the same control line.
    EXPECT_FALSE(parseSendOptions({"--tone", "440"}, "bad\"pin", o, error));
    EXPECT_NE(error.find("double quote"), std::string::npos);
}

TEST(MeterOptions, ParsesAndRefuses) {
    MeterOptions o;
    std::string error;
    ASSERT_TRUE(parseMeterOptions(
        {"--record", "x.wav", "--seconds", "2.5", "--json", "--interval", "250", "--stall-ms", "800"}, o, error));
    EXPECT_EQ(o.recordPath, "x.wav");
    EXPECT_DOUBLE_EQ(o.seconds, 2.5);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.intervalMs, 250);
    EXPECT_EQ(o.stallMs, 800);
    // Parses into the same options again, this time with values after an equals sign, so the new
    // numbers must replace 250 and 2.5.
    ASSERT_TRUE(parseMeterOptions({"--interval=50", "--seconds=3"}, o, error)) << error;
    EXPECT_EQ(o.intervalMs, 50);
    EXPECT_DOUBLE_EQ(o.seconds, 3);
    // An interval of 5 is refused where 50 was accepted above, and 12.5 because the interval is a
    // whole number. The meter takes no file argument, so a bare word is an error here, while the
    // sender reads one as its source.
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--record"}, "needs a value"},
        {{"--seconds", "-1"}, "--seconds"},
        {{"--interval", "5"}, "--interval"},
        {{"--interval", "12.5"}, "--interval"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"file.wav"}, "unexpected argument file.wav"},
        {{"--interval", "--json"}, "--interval needs a value"},
        {{"--record="}, "--record needs a file name"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parseMeterOptions(c.args, o, error)) << c.reason;
        // The options are shared by the cases, but each refusal must write its own reason for this
        // search to find it.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

}  // namespace
