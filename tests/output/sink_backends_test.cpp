// Choosing the cable's backend at start-up, and the null backend that stands in when
// none reaches the cable, through the sink contract only.

#include "output/sink_backends.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "output/null_sink.h"
#include "support/opus_stream.h"

namespace {

// What the scripted backends did, in order.
std::vector<std::string> g_log;

// A backend whose connect succeeds or fails as its script says.
class ScriptedSink final : public AudioSink {
public:
    // Its warning is its name.
    ScriptedSink(const char* name, bool connects) : AudioSink(name, name), connects_(connects) {}
    // Logged so that a test sees when a backend is let go, and that this comes before the next
    // one's connect.
    ~ScriptedSink() override { g_log.push_back(std::string("release ") + name()); }

    bool connect() override {
        g_log.push_back(std::string("connect ") + name());
        return connects_;
    }
    // These calls leave no trace in the log; it holds just the connects and releases that show the
    // order of the choice.
    void close() override {}
    int64_t queuedFrames() override { return 0; }
    uint32_t write(const float*, uint32_t count) override { return count; }
    uint32_t rate() const override { return 48000; }

private:
    bool connects_;
};

std::unique_ptr<AudioSink> failingA() { return std::make_unique<ScriptedSink>("A", false); }
std::unique_ptr<AudioSink> failingB() { return std::make_unique<ScriptedSink>("B", false); }
std::unique_ptr<AudioSink> connectingB() { return std::make_unique<ScriptedSink>("B", true); }
std::unique_ptr<AudioSink> connectingC() { return std::make_unique<ScriptedSink>("C", true); }

// The temporary sink is gone at the end of this line, so its text is copied into a string.
const std::string kNullWarning = NullSink().missingWarning();

TEST(SinkBackends, TheFirstThatConnectsIsKeptAndWithoutACableTheNullSinkStandsIn) {
    struct Case {
        const char* name;
        std::vector<SinkFactory> backends;
        std::string chosen;
        std::string warning;  // empty: none
        std::vector<std::string> log;
    };
    // When nothing connects, the warning kept is the first backend's: A and B both fail, and A's
    // is expected. Only a list with no cable backend yields the null sink's own warning.
    const Case cases[] = {
        {"the first connects", {&connectingB, &connectingC, &makeSink<NullSink>}, "B", "", {"connect B"}},
        {"a later one connects",
         {&failingA, &connectingB, &makeSink<NullSink>},
         "B",
         "",
         {"connect A", "release A", "connect B"}},
        {"none connects",
         {&failingA, &failingB, &makeSink<NullSink>},
         "null",
         "A",
         {"connect A", "release A", "connect B", "release B"}},
        {"a list without the null backend", {&failingA}, "null", "A", {"connect A", "release A"}},
        {"only the null backend", {&makeSink<NullSink>}, "null", kNullWarning, {}},
        {"an empty list", {}, "null", kNullWarning, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The sink chosen in the round before was released at that round's end, after its log was
        // checked; clearing drops that entry.
        g_log.clear();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        SinkChoice choice = connectSink(k.backends);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the engine prints the choice, not the chooser";
        ASSERT_TRUE(choice.sink);
        EXPECT_EQ(choice.sink->name(), k.chosen);
        // No warning is a null pointer, made an empty string here to compare with the case's.
        EXPECT_EQ(choice.missingWarning ? choice.missingWarning : "", k.warning);
        EXPECT_EQ(choice.sink->reachesCable(), k.warning.empty());
        EXPECT_EQ(g_log, k.log) << "each tried once, a failed one released before the next";
    }
}

TEST(SinkBackends, TheReadyLineNamesTheBackend) {
    EXPECT_EQ(ScriptedSink("PulseAudio", true).readyLine(),
              "[engine] PulseAudio sink ready ??audio routing to CABLE Input\n");
}

TEST(SinkBackends, ThePlatformTriesItsCableFirstAndEndsWithTheNullSink) {
    const std::span<const SinkFactory> backends = sinkBackends();
    ASSERT_GE(backends.size(), 2u);
    std::set<std::string> names;
    for (size_t i = 0; i < backends.size(); ++i) {
        // Made but never connected, so this needs neither an audio server nor a cable.
        const std::unique_ptr<AudioSink> sink = backends[i]();
        SCOPED_TRACE(sink->name());
        EXPECT_TRUE(names.insert(sink->name()).second) << "names are distinct";
        // With two backends, index 0 must reach the cable (1 < 2) and index 1 must not (2 < 2
        // fails).
        EXPECT_EQ(sink->reachesCable(), i + 1 < backends.size()) << "only the last is the null backend";
        const std::string warning = sink->missingWarning();
        // rfind from position 0 can match only at the start, so this is a prefix check. Below, a
        // first newline that is also the last character proves the warning a single line.
        EXPECT_EQ(warning.rfind("[engine] WARN: ", 0), 0u) << warning;
        EXPECT_EQ(warning.back(), '\n');
        EXPECT_EQ(warning.find('\n'), warning.size() - 1) << "one line";
    }
}

TEST(NullSink, TakesEverythingQuietlyAndKnowsNoFill) {
    NullSink null;
    // Called through the base class, so that the contract alone is tested.
    AudioSink& sink = null;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(sink.connect());
    const std::vector<float> tone = makeTone(960);
    EXPECT_EQ(sink.write(tone.data(), 960), 960u);
    EXPECT_EQ(sink.write(tone.data(), 0), 0u);
    // -1 although connected: the null sink reports its fill as unknown, where a connected cable
    // sink with nothing queued reports 0.
    EXPECT_EQ(sink.queuedFrames(), -1);
    EXPECT_EQ(sink.rate(), 48000u);
    sink.close();
    sink.close();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
