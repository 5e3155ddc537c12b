#include <gtest/gtest.h>

#include <string>

#include "audio/jitter_buffer.h"
#include "engine/mode_command.h"
#include "net/control_server.h"

namespace {

TEST(ApplyModeCommand, ActsOnlyOnValidModeLines) {
    struct Case {
        const char* line;
        int mode;  // -1: ignored
    } const cases[] = {
        {R"({"t":"mode","mode":0})", 0},
        {R"({"t":"mode","mode":1})", 1},
        {R"({"t":"mode","mode":2})", 2},
        {"{\"t\":\"mode\",\"mode\": \t 2}", 2},  // spaces and tabs before the digit
        {R"({"t":"mode","mode":10})", 1},        // only the first byte counts
        {R"({"t":"mode","mode":2x})", 2},        // whatever follows is not examined
        {R"({"t":"mode","mode":"2"})", -1},      // a quoted value
        {R"({"t":"mode","mode":3})", -1},        // another digit
        {R"({"t":"mode","mode":-1})", -1},
        {R"({"t":"mode","mode":)", -1},            // the line ends after the key
        {R"({"t":"mode","mode":   )", -1},         // ... or after white space
        {R"({"t":"mode"})", -1},                   // no mode key
        {R"({"mode":0,"t":"mode","mode":2})", 2},  // the last key decides
        {R"({"t":"mode","mode":2,"mode":x})", -1},
        {R"({"t":"hello","mode":2})", -1},  // not a mode line
        {R"({"t": "mode","mode":2})", -1},  // type key with a space is not recognised
        {R"({"T":"mode","mode":2})", -1},   // case-sensitive
        {"", -1},
    };
    const int targets[] = {2, 4, 8};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        JitterBuffer jitter;
        jitter.setTarget(5);  // a value no mode gives
        ControlServer control;
        control.setStatusText("before");
        testing::internal::CaptureStdout();
        applyModeCommand(c.line, jitter, control);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.mode < 0) {
            EXPECT_EQ(jitter.target(), 5);
            EXPECT_EQ(control.statusText(), "before");
            EXPECT_EQ(out, "");
        } else {
            const int t = targets[c.mode];
            EXPECT_EQ(jitter.target(), t);
            EXPECT_EQ(control.statusText(), "{\"jitterTarget\":" + std::to_string(t) + "}");
            EXPECT_EQ(out, "[engine] Mode " + std::to_string(c.mode) + " ??jitter target " + std::to_string(t) +
                               " packets\n");
        }
    }
}

TEST(ApplyModeCommand, RepeatedModeRepeatsTheChangeAndItsLine) {
    JitterBuffer jitter;
    ControlServer control;
    testing::internal::CaptureStdout();
    applyModeCommand(R"({"t":"mode","mode":0})", jitter, control);
    applyModeCommand(R"({"t":"mode","mode":0})", jitter, control);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[engine] Mode 0 ??jitter target 2 packets\n[engine] Mode 0 ??jitter target 2 packets\n");
    EXPECT_EQ(jitter.target(), 2);
}

}  // namespace
