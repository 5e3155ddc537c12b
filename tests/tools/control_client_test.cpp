// The sender's control client against the engine's own control server on a free
// port, and against servers on 127.0.0.1 that misbehave.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/control_server.h"

#include "support/control_server_thread.h"
#include "support/fake_control_server.h"
#include "support/loopback_client.h"
#include "tools/common/mono_clock.h"
#include "tools/send/control_client.h"

namespace {

using Hello = ControlClient::Hello;

// The lines are compared whole: each ends in the newline that closes it on the stream, and an
// empty PIN leaves the field out instead of sending it empty.
TEST(ControlClient, SpeaksTheLinesOfTheProtocol) {
    EXPECT_EQ(ControlClient::helloLine(""), "{\"t\":\"hello\"}\n");
    EXPECT_EQ(ControlClient::helloLine("1234"), "{\"t\":\"hello\",\"pin\":\"1234\"}\n");
    EXPECT_EQ(ControlClient::modeLine(2), "{\"t\":\"mode\",\"mode\":2}\n");
    EXPECT_EQ(ControlClient::pingLine(7), "{\"t\":\"ping\",\"id\":7}\n");
    // The engine compares the pin string byte for byte, spaces included.
    EXPECT_TRUE(ControlServer::checkPin(ControlClient::helloLine("12 34"), "12 34"));
    // "1234" is a prefix of "12345", so a comparison over the shorter length would wrongly accept
    // it.
    EXPECT_FALSE(ControlServer::checkPin(ControlClient::helloLine("1234"), "12345"));
}

TEST(ControlClient, PairsWithThePinOrWithoutOneWhenPairingIsOff) {
    const struct {
        std::string serverPin;
        std::string clientPin;
        Hello expected;
    } cases[] = {
        {"", "", Hello::Ok},           {"", "1234", Hello::Ok},
        {"1234", "1234", Hello::Ok},   {"1234", "4321", Hello::Rejected},
        {"1234", "", Hello::Rejected}, {"1234", "12345", Hello::Rejected},
    };
    for (const auto& c : cases) {
        // Each case gets its own server, so a refused PIN in one cannot affect the next.
        ControlServerThread server(c.serverPin);
        ASSERT_NE(server.port(), 0);
        ControlClient client;
        ASSERT_EQ(client.connect(sock::kLoopback, server.port(), 2000), sock::Connect::Connected);
        EXPECT_EQ(client.hello(c.clientPin, 2000), c.expected) << c.serverPin << " / " << c.clientPin;
        // Any answer but Ok must leave the client disconnected.
        EXPECT_EQ(client.connected(), c.expected == Hello::Ok);
        // The message is built just when the check fails, that is when a line exists, so at(0)
        // does not throw on an empty list.
        EXPECT_TRUE(server.lines().empty()) << "the hello was not taken for one: " << server.lines().at(0);
    }
}

TEST(ControlClient, TellsRefusedHungUpAndSilentApart) {
    // One client goes through all three servers, so a failed connection must also leave it fit to
    // connect again.
    ControlClient client;
    EXPECT_EQ(client.connect(sock::kLoopback, closedLoopbackPort(), 2000), sock::Connect::Refused);
    EXPECT_FALSE(client.connected());

    FakeControlServer hangUp(FakeControlServer::Behaviour::HangUp);
    ASSERT_EQ(client.connect(sock::kLoopback, hangUp.port(), 2000), sock::Connect::Connected);
    EXPECT_EQ(client.hello("", 2000), Hello::Closed);

    FakeControlServer silent(FakeControlServer::Behaviour::Silent);
    ASSERT_EQ(client.connect(sock::kLoopback, silent.port(), 2000), sock::Connect::Connected);
    const int64_t before = monoNow();
    EXPECT_EQ(client.hello("", 300), Hello::NoAnswer);
    const int64_t waited = monoNow() - before;
    // The client must wait out its 300 ms before it reports no answer; 10 ms are allowed for
    // differences between clocks and timers.
    EXPECT_GE(waited, 290 * kNanosPerMilli);
    EXPECT_FALSE(client.connected());
}

TEST(ControlClient, TellsARefusalForBusyFromAWrongPin) {
    // Rationing its PIN checks: one per hour after the first.
    ControlServer::Limits limits;
    limits.pinChecks = {1, std::chrono::hours(1)};
    // At 300 ms the server's deadline falls well within the client's 2000 ms wait, which keeps a
    // busy server apart from a client that simply timed out.
    limits.helloDeadline = std::chrono::milliseconds(300);
    ControlServerThread server("2468", limits);
    ASSERT_NE(server.port(), 0);
    ControlClient wrong;
    ASSERT_EQ(wrong.connect(sock::kLoopback, server.port(), 2000), sock::Connect::Connected);
    // This wrong PIN uses up the one check of the hour, so the right PIN that follows cannot be
    // judged and must come back as Busy, not Rejected.
    EXPECT_EQ(wrong.hello("1111", 2000), Hello::Rejected);
    ControlClient right;
    ASSERT_EQ(right.connect(sock::kLoopback, server.port(), 2000), sock::Connect::Connected);
    EXPECT_EQ(right.hello("2468", 2000), Hello::Busy);
    EXPECT_FALSE(right.connected());
}

TEST(ControlClient, TimesPingsSendsModesAndNoticesTheEngineLeaving) {
    ControlServerThread server("42");
    ControlClient client;
    ASSERT_EQ(client.connect(sock::kLoopback, server.port(), 2000), sock::Connect::Connected);
    ASSERT_EQ(client.hello("42", 2000), Hello::Ok);
    // -1 means that no ping has been answered yet; 0 would be a valid time, so the loop below
    // tests for a negative value.
    EXPECT_EQ(client.lastRtt(), -1);
    ASSERT_TRUE(client.sendMode(0));
    ASSERT_TRUE(client.sendPing(1, monoNow()));
    const int64_t deadline = monoNow() + 2000 * kNanosPerMilli;
    // The echo is taken in by poll(), so the test keeps calling it until a round trip is known or
    // two seconds have passed.
    while (client.lastRtt() < 0 && monoNow() < deadline) {
        ASSERT_TRUE(client.poll(monoNow()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(client.lastRtt(), 0);
    EXPECT_LT(client.lastRtt(), 1000 * kNanosPerMilli);
    EXPECT_EQ(client.unansweredPings(), 0u);
    // The ping was answered by its echo; the mode line is the one the engine was given.
    ASSERT_TRUE(server.waitForLine("\"t\":\"mode\"", 2000));
    // Comparing the whole list also shows that neither the hello nor the ping was passed on as a
    // line.
    EXPECT_EQ(server.lines(), std::vector<std::string>{"{\"t\":\"mode\",\"mode\":0}"});

    server.stop();
    bool open = true;
    const int64_t until = monoNow() + 2000 * kNanosPerMilli;
    // The end of the connection need not show at the first poll after stop(), so polling goes on
    // until it returns false, for two seconds at most.
    while (open && monoNow() < until) {
        open = client.poll(monoNow());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(open);
    EXPECT_FALSE(client.connected());
    client.close();  // safe after the connection ended
}

TEST(ControlClient, CountsUnansweredPings) {
    FakeControlServer silent(FakeControlServer::Behaviour::Silent);
    ControlClient client;
    ASSERT_EQ(client.connect(sock::kLoopback, silent.port(), 2000), sock::Connect::Connected);
    for (uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(client.sendPing(id, monoNow()));
    // Silence alone is no lost connection: poll() still returns true.
    ASSERT_TRUE(client.poll(monoNow()));
    // Three pings went out and none came back, yet 2 are expected: the count runs one behind the
    // pings sent.
    EXPECT_EQ(client.unansweredPings(), 2u);
    EXPECT_EQ(client.lastRtt(), -1);
}

}  // namespace
