#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/control_server.h"
#include "net/socket_ops.h"
#include "support/loopback_client.h"
#include "support/wine_check.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = ControlServer::LineAction::Kind;

constexpr uint32_t kStranger = 0x7F000002;  // 127.0.0.2, also local on Linux

const std::string kOk = "{\"t\":\"hello_ok\"}\n";
const std::string kErr = "{\"t\":\"hello_err\"}\n";

TEST(CheckPin, AcceptsOnlyTheExactQuotedPin) {
    struct Case {
        const char* line;
        const char* pin;
        bool ok;
    } const cases[] = {
        {R"({"t":"hello","pin":"1234"})", "1234", true},
        {R"({"pin":"1234","t":"hello"})", "1234", true},
        {"{\"t\":\"hello\",\"pin\": \t\"1234\"}", "1234", true},  // white space before the quote
        {R"({"t":"hello","pin":" 1234"})", " 1234", true},        // a space inside is part of it
        {R"({"t":"hello","pin":" 1234"})", "1234", false},
        {R"({"t":"hello","pin":"1234"})", "", false},  // pairing off never matches
        {R"({"t":"hello","pin":"12345"})", "1234", false},
        {R"({"t":"hello","pin":"123"})", "1234", false},
        {R"({"t":"hello","pin":"1235"})", "1234", false},
        {R"({"t":"hello","pin":""})", "1234", false},
        {R"({"t":"hello","pin":1234})", "1234", false},       // a number, not a string
        {R"({"t":"hello"})", "1234", false},                  // no pin key
        {R"({"t":"hello","pin":)", "1234", false},            // line ends after the key
        {R"({"t":"hello","pin":")", "1234", false},           // ... after the quote
        {R"({"t":"hello","pin":"1234)", "1234", false},       // no closing quote
        {R"({"t":"hello","pin":"a\"b"})", "a\\", true},       // no escapes are interpreted
        {R"({"t":"hello","pin":"1","pin":"2"})", "1", true},  // the first key counts
        {R"({"t":"hello","pin":"1","pin":"2"})", "2", false},
        {R"({"t":"ping","pin":"1234"})", "1234", false},  // not a hello
        {R"({"t": "hello","pin":"1234"})", "1234", false},
        {R"({"t":"hello","PIN":"1234"})", "1234", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " against [" + c.pin + "]");
        EXPECT_EQ(ControlServer::checkPin(c.line, c.pin), c.ok);
    }
}

TEST(HandleLine, DecidesByTheFirstMatchingRule) {
    const std::string hello = R"({"t":"hello","pin":"42"})";
    struct Case {
        std::string line;
        const char* pin;
        bool authenticated;
        bool locked;
        Kind kind;
        std::string reply;
    } const cases[] = {
        // Pings are echoed to anyone, before any other rule.
        {R"({"t":"ping","n":7})", "42", false, false, Kind::Echo, "{\"t\":\"ping\",\"n\":7}\n"},
        {R"({"t":"ping","t":"hello"})", "42", false, true, Kind::Echo, "{\"t\":\"ping\",\"t\":\"hello\"}\n"},
        // Hellos: pairing off accepts any; on, the PIN decides; a lock-out refuses all.
        {R"({"t":"hello"})", "", false, false, Kind::HelloAccepted, kOk},
        {R"({"t":"hello","pin":"nope"})", "", false, false, Kind::HelloAccepted, kOk},
        {hello, "42", false, false, Kind::HelloAccepted, kOk},
        {hello, "42", true, false, Kind::HelloAccepted, kOk},
        {R"({"t":"hello","pin":"41"})", "42", true, false, Kind::HelloRefused, kErr},
        {R"({"t":"hello","pin":42})", "42", false, false, Kind::HelloRefused, kErr},
        {R"({"t":"hello"})", "42", false, false, Kind::HelloRefused, kErr},
        {hello, "42", false, true, Kind::HelloRefused, std::string(ControlServer::kHelloBusy)},
        // Anything else goes to the engine from an entitled client only.
        {R"({"t":"mode","mode":2})", "", false, false, Kind::Forward, ""},
        {R"({"t":"mode","mode":2})", "42", true, false, Kind::Forward, ""},
        {R"({"t":"mode","mode":2})", "42", false, false, Kind::Discard, ""},
        {R"({"t": "hello"})", "", false, false, Kind::Forward, ""},  // not a hello
        {R"({"t": "hello","pin":"42"})", "42", false, false, Kind::Discard, ""},
        {"free text", "", false, false, Kind::Forward, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + " pin [" + c.pin + "] auth " + std::to_string(c.authenticated) + " locked " +
                     std::to_string(c.locked));
        const ControlServer::LineAction a = ControlServer::handleLine(c.line, c.pin, c.authenticated, c.locked);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.reply, c.reply);
    }
}

class ControlServerSockets : public ::testing::Test {
protected:
    void startServer(const std::string& pin = "") {
        server.setPin(pin);
        ASSERT_TRUE(server.start(0));
        ASSERT_NE(server.port(), 0);
    }
    // Polls until pred() holds or 5 s pass; the lines that come out are kept.
    bool pollUntil(const std::function<bool()>& pred) {
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            if (auto line = server.poll()) lines.push_back(*line);
            if (pred()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    void pollFor(std::chrono::milliseconds d) {
        const auto end = Clock::now() + d;
        pollUntil([&] { return Clock::now() >= end; });
    }
    // Connects and waits until the server has taken the connection.
    std::unique_ptr<LoopbackClient> connect(uint32_t from = 0) {
        const int before = server.clientCount();
        auto c = std::make_unique<LoopbackClient>(server.port(), from);
        EXPECT_TRUE(c->connected());
        EXPECT_TRUE(pollUntil([&] { return server.clientCount() > before; }));
        return c;
    }
    void startWith(const std::string& pin, const ControlServer::Limits& limits) {
        server.setLimits(limits);
        server.setWarningSink([this](const std::string& line) { warnings.push_back(line); });
        startServer(pin);
    }
    // Pumps the server until `bytes` have reached the client (or 5 s pass).
    std::string replies(LoopbackClient& c, size_t bytes) {
        std::string got;
        pollUntil([&] { return (got += c.read(bytes - got.size(), 1ms)).size() >= bytes; });
        return got;
    }
    // Sends a hello and pumps the server until the reply arrives.
    std::string hello(LoopbackClient& c, const std::string& line) {
        c.send(line + "\n");
        std::string reply;
        pollUntil([&] {
            reply += c.read(kErr.size() - reply.size(), 1ms);
            return reply == kOk || reply == kErr;
        });
        return reply;
    }

    ControlServer server;
    std::vector<std::string> lines;
    std::vector<std::string> warnings;
};

TEST_F(ControlServerSockets, StartsOnceAndStopsCleanly) {
    startServer();
    EXPECT_FALSE(server.start(0)) << "a second start while listening";
    ControlServer other;
    EXPECT_FALSE(other.start(server.port())) << "the port is taken";
    EXPECT_EQ(other.port(), 0);
    auto c = connect();
    server.stop();
    EXPECT_TRUE(c->closedByPeer());
    EXPECT_EQ(server.clientCount(), 0);
    EXPECT_EQ(server.port(), 0);
    server.stop();
    EXPECT_FALSE(server.poll());
}

TEST_F(ControlServerSockets, PairingOffAuthenticatesEveryoneEvenWithoutClients) {
    startServer();
    EXPECT_TRUE(server.hasAuthenticatedClient());
    EXPECT_TRUE(server.acceptsAudioFrom(kStranger));
    auto c = connect();
    EXPECT_EQ(hello(*c, R"({"t":"hello","pin":"whatever"})"), kOk);
}

TEST_F(ControlServerSockets, CutsLinesAcrossSegmentsWithCrLfAndSkipsEmptyLines) {
    startServer();
    auto c = connect();
    c->send("{\"t\":\"pi");
    pollFor(50ms);
    EXPECT_TRUE(c->silent(10ms)) << "a ping was answered before its newline";
    c->send("ng\"}\r\n");
    EXPECT_EQ(replies(*c, 13), "{\"t\":\"ping\"}\n") << "the carriage return is not part of the line";

    c->send("abc");
    pollFor(20ms);
    c->send("def\r\n\n\r\n");
    ASSERT_TRUE(pollUntil([&] { return !lines.empty(); }));
    pollFor(50ms);
    EXPECT_EQ(lines, std::vector<std::string>{"abcdef"});
}

TEST_F(ControlServerSockets, RandomSegmentationNeverChangesTheLines) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Lines of bytes without quotes (so none is a ping or a hello) and stray
    // carriage returns inside, ended by "\n", "\r\n" or "\r\r\n"; some empty.
    std::string stream;
    std::vector<std::string> expected;
    std::vector<size_t> completedAt;  // stream size after each expected line's newline
    for (int i = 0; i < 300; ++i) {
        std::string line;
        const int len = pick(0, 3) == 0 ? 0 : pick(1, 200);
        for (int k = 0; k < len; ++k) line.push_back(pick(0, 30) == 0 ? '\r' : static_cast<char>(pick(0x23, 0x7E)));
        line += std::string(static_cast<size_t>(pick(0, 2)), '\r');
        stream += line + "\n";
        if (!line.empty() && line.back() == '\r') line.pop_back();  // one carriage return goes
        if (!line.empty()) {
            expected.push_back(line);
            completedAt.push_back(stream.size());
        }
    }
    startServer();
    auto c = connect();
    size_t sent = 0;
    while (sent < stream.size()) {
        const size_t n = std::min<size_t>(stream.size() - sent, static_cast<size_t>(pick(1, 400)));
        c->send(stream.substr(sent, n));
        sent += n;
        // Wait for every line this prefix completes, so the queue never fills.
        const size_t due = static_cast<size_t>(std::upper_bound(completedAt.begin(), completedAt.end(), sent) -
                                               completedAt.begin());
        ASSERT_TRUE(pollUntil([&] { return lines.size() >= due; })) << "after " << sent << " bytes";
    }
    EXPECT_EQ(lines, expected);
}

TEST_F(ControlServerSockets, TwoLinesInOneSegmentAreHandledInOnePollButQueuedOnePerPoll) {
    startServer();
    auto c = connect();
    c->send("{\"t\":\"ping\",\"n\":1}\n{\"t\":\"ping\",\"n\":2}\nfirst\nsecond\n");
    std::this_thread::sleep_for(100ms);  // the whole segment waits in the socket
    EXPECT_EQ(server.poll(), "first");
    const std::string both = "{\"t\":\"ping\",\"n\":1}\n{\"t\":\"ping\",\"n\":2}\n";
    EXPECT_EQ(c->read(both.size()), both);
    EXPECT_EQ(server.poll(), "second");
    EXPECT_EQ(server.poll(), std::nullopt);
}

TEST_F(ControlServerSockets, NinthConnectionIsClosedAndAFreedSlotIsReused) {
    startServer();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < ControlServer::kMaxClients; ++i) clients.push_back(connect());
    ASSERT_EQ(server.clientCount(), 8);

    LoopbackClient ninth(server.port());
    ASSERT_TRUE(ninth.connected());
    pollFor(50ms);
    EXPECT_TRUE(ninth.closedByPeer());
    EXPECT_EQ(server.clientCount(), 8);

    clients[2]->close();
    ASSERT_TRUE(pollUntil([&] { return server.clientCount() == 7; }));
    clients[2] = connect();
    EXPECT_EQ(server.clientCount(), 8);
    clients[2]->send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(replies(*clients[2], 13), "{\"t\":\"ping\"}\n");
    // The others were never disturbed.
    clients[7]->send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(replies(*clients[7], 13), "{\"t\":\"ping\"}\n");
}

TEST_F(ControlServerSockets, BuffersExactlyTheLimitAndDropsOneByteMore) {
    startServer();
    auto c = connect();
    c->send(std::string(ControlServer::kMaxBufferedBytes, 'x'));
    pollFor(300ms);
    EXPECT_EQ(server.clientCount(), 1) << "65536 bytes without a newline must be kept";
    c->send("x");
    ASSERT_TRUE(pollUntil([&] { return server.clientCount() == 0; }));
    EXPECT_TRUE(c->closedByPeer());
    EXPECT_TRUE(lines.empty());
}

TEST_F(ControlServerSockets, ALineOfExactlyTheLimitIsHandled) {
    startServer();
    auto c = connect();
    c->send(std::string(ControlServer::kMaxBufferedBytes - 1, 'y') + "\n");
    ASSERT_TRUE(pollUntil([&] { return !lines.empty(); }));
    EXPECT_EQ(lines[0].size(), ControlServer::kMaxBufferedBytes - 1);
    EXPECT_EQ(server.clientCount(), 1);
}

TEST_F(ControlServerSockets, AChunkThatEndsALineButPassesTheLimitDropsTheLine) {
    startServer();
    auto c = connect();
    c->send(std::string(ControlServer::kMaxBufferedBytes - 100, 'z'));
    pollFor(300ms);
    ASSERT_EQ(server.clientCount(), 1);
    c->send(std::string(200, 'z') + "\nafter\n");
    ASSERT_TRUE(pollUntil([&] { return server.clientCount() == 0; }));
    pollFor(50ms);
    EXPECT_TRUE(lines.empty()) << "the over-long line (or a later one) was handled";
    EXPECT_TRUE(c->closedByPeer());
}

TEST_F(ControlServerSockets, KeepsSixtyThreeQueuedLinesAndDropsTheSixtyFourth) {
    startServer();
    auto c = connect();
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += "l" + std::to_string(i) + "\n";
    ASSERT_LT(burst.size(), ControlServer::kReceiveChunk);
    c->send(burst);
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 63; ++i) {
        const auto line = server.poll();
        ASSERT_TRUE(line) << "line " << i;
        EXPECT_EQ(*line, "l" + std::to_string(i));
    }
    EXPECT_EQ(server.poll(), std::nullopt) << "the 64th line was queued";
    // The queue takes lines again once it has room.
    c->send("again\n");
    ASSERT_TRUE(pollUntil([&] { return !lines.empty(); }));
    EXPECT_EQ(lines, std::vector<std::string>{"again"});
}

TEST_F(ControlServerSockets, APeerThatResetsIsDroppedAndNoReplyToItEndsTheProcess) {
    startServer();
    auto steady = connect();
    auto vanishing = connect();
    // Pings the server will answer after the peer is gone: without MSG_NOSIGNAL the
    // reply would raise SIGPIPE and kill this test process.
    std::string pings;
    for (int i = 0; i < 20; ++i) pings += "{\"t\":\"ping\"}\n";
    vanishing->send(pings);
    vanishing->reset();
    ASSERT_TRUE(pollUntil([&] { return server.clientCount() == 1; }));
    steady->send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(replies(*steady, 13), "{\"t\":\"ping\"}\n");
}

TEST(SocketSend, ToAPeerThatResetFailsWithoutASignal) {
    SocketHandle listener = sock::openTcp();
    ASSERT_TRUE(sock::bind(listener, sock::kLoopback, 0));
    ASSERT_TRUE(sock::listen(listener, 1));
    SocketHandle client = sock::openTcp();
    ASSERT_TRUE(sock::connect(client, sock::kLoopback, sock::localPort(listener)));
    ASSERT_EQ(sock::waitReadable(listener, 2000), sock::Wait::Ready);
    SocketHandle served = sock::accept(listener, nullptr);
    ASSERT_NE(served, kNoSocket);
    sock::closeWithReset(client);
    std::this_thread::sleep_for(50ms);
    int last = 0;
    for (int i = 0; i < 3; ++i) last = sock::send(served, "x\n", 2);
    EXPECT_EQ(last, -1);
    sock::close(served);
    sock::close(listener);
}

TEST_F(ControlServerSockets, PairingGatesLinesAndAudioByConnectionAndAddress) {
    startServer("2468");
    EXPECT_FALSE(server.hasAuthenticatedClient());
    auto c = connect();
    // Unpaired: pings are echoed, other lines discarded.
    c->send("{\"t\":\"mode\",\"mode\":2}\n{\"t\":\"ping\"}\n");
    EXPECT_EQ(replies(*c, 13), "{\"t\":\"ping\"}\n");
    pollFor(20ms);
    EXPECT_TRUE(lines.empty()) << "a line from an unpaired client was queued";
    EXPECT_FALSE(server.hasAuthenticatedClient());

    EXPECT_EQ(hello(*c, R"({"t":"hello","pin":"2468"})"), kOk);
    EXPECT_TRUE(server.hasAuthenticatedClient());
    EXPECT_TRUE(server.acceptsAudioFrom(sock::kLoopback));
    EXPECT_FALSE(server.acceptsAudioFrom(kStranger)) << "audio from an address that never paired";
    c->send("{\"t\":\"mode\",\"mode\":1}\n");
    ASSERT_TRUE(pollUntil([&] { return !lines.empty(); }));
    EXPECT_EQ(lines, std::vector<std::string>{"{\"t\":\"mode\",\"mode\":1}"});

    // A wrong hello on a paired connection unpairs and disconnects it.
    EXPECT_EQ(hello(*c, R"({"t":"hello","pin":"2469"})"), kErr);
    EXPECT_TRUE(c->closedByPeer());
    EXPECT_FALSE(server.hasAuthenticatedClient());
    EXPECT_FALSE(server.acceptsAudioFrom(sock::kLoopback));
}

TEST_F(ControlServerSockets, WrongPinsAreRationedSoTheRightOneIsDelayedNotRefused) {
    ControlServer::Limits limits;
    limits.pinChecks = {2, 200ms};
    startWith("2468", limits);
    // A neighbour on the same address keeps guessing on several connections.
    std::vector<std::unique_ptr<LoopbackClient>> guessers;
    for (int i = 0; i < 3; ++i) {
        guessers.push_back(connect());
        guessers.back()->send("{\"t\":\"hello\",\"pin\":\"000" + std::to_string(i) + "\"}\n");
    }
    auto real = connect();
    const auto t0 = Clock::now();
    EXPECT_EQ(hello(*real, R"({"t":"hello","pin":"2468"})"), kOk) << "the right PIN was refused";
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, 150ms) << "the checks were not rationed";
    EXPECT_LT(waited, 3s);
    for (auto& g : guessers) EXPECT_EQ(g->read(kErr.size(), 3s), kErr);
    // Every refusal is on the console with the address, never with a PIN.
    pollFor(50ms);
    int refusedLines = 0;
    for (const std::string& w : warnings) {
        EXPECT_EQ(w.find("000"), std::string::npos) << w;
        EXPECT_EQ(w.find("2468"), std::string::npos) << w;
        if (w == "[engine] WARN: refused hello from 127.0.0.1: wrong or missing PIN\n") ++refusedLines;
    }
    EXPECT_EQ(refusedLines, 3);
}

TEST_F(ControlServerSockets, AHelloWhoseTurnDoesNotComeInTimeIsToldToWait) {
    ControlServer::Limits limits;
    limits.pinChecks = {1, 1h};
    limits.helloDeadline = 300ms;
    startWith("2468", limits);
    auto first = connect();
    EXPECT_EQ(hello(*first, R"({"t":"hello","pin":"1111"})"), kErr);
    auto second = connect();
    second->send("{\"t\":\"hello\",\"pin\":\"2468\"}\n");
    const std::string busy(ControlServer::kHelloBusy);
    EXPECT_EQ(replies(*second, busy.size()), busy);
    EXPECT_EQ(busy.rfind("{\"t\":\"hello_err\"", 0), 0u) << "older clients must still read a refusal";
    EXPECT_TRUE(second->closedByPeer());
    bool told = false;
    for (const std::string& w : warnings)
        told = told || w.find("127.0.0.1: PIN checks are rationed") != std::string::npos;
    EXPECT_TRUE(told);
}

TEST_F(ControlServerSockets, RefusedHelloLinesAreRateLimitedWithACountOfTheRest) {
    ControlServer::Limits limits;
    limits.pinChecks = {1000, 1ms};
    startWith("2468", limits);
    const auto t0 = Clock::now();
    for (int i = 0; i < 30; ++i) {
        auto c = connect();
        ASSERT_EQ(hello(*c, R"({"t":"hello","pin":"1"})"), kErr);
        c->close();
        ASSERT_TRUE(pollUntil([&] { return server.clientCount() == 0; }));
    }
    const bool withinOneWindow = Clock::now() - t0 < 900ms;
    pollFor(1200ms);
    int shown = 0;
    std::string summary;
    for (const std::string& w : warnings) {
        if (w.find("refused hello from") != std::string::npos) ++shown;
        if (w.find("more refused hellos not shown") != std::string::npos) summary = w;
    }
    EXPECT_LE(shown, withinOneWindow ? 3 : 9);
    ASSERT_FALSE(summary.empty());
    if (withinOneWindow) {
        EXPECT_EQ(summary, "[engine] WARN: 27 more refused hellos not shown\n");
    }
}

// The engine leaves the server's turn out while it is idle, so idle must not hold
// while anything is left to do: a connection, or a summary line still due.
TEST_F(ControlServerSockets, IsIdleOnlyWithNoConnectionAndNoSummaryDue) {
    ControlServer::Limits limits;
    limits.pinChecks = {1000, 1ms};
    startWith("2468", limits);
    EXPECT_TRUE(server.idle());
    const auto t0 = Clock::now();
    for (int i = 0; i < 4; ++i) {
        auto c = connect();
        EXPECT_FALSE(server.idle());
        ASSERT_EQ(hello(*c, R"({"t":"hello","pin":"1"})"), kErr);
        c->close();
        ASSERT_TRUE(pollUntil([&] { return server.clientCount() == 0; }));
    }
    if (Clock::now() - t0 < 900ms) {
        EXPECT_FALSE(server.idle()) << "the fourth refusal's line was left out and its count is due";
    }
    ASSERT_TRUE(pollUntil([&] { return server.idle(); }));
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), "[engine] WARN: 1 more refused hello not shown\n");
}

TEST_F(ControlServerSockets, TheRefusalIsDeliveredBehindUnreadEchoesAndMoreInput) {
    startServer("2468");
    auto c = connect();
    std::string pings;
    while (pings.size() < 30000) pings += "{\"t\":\"ping\",\"pad\":\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"}\n";
    c->send(pings + "{\"t\":\"hello\",\"pin\":\"1\"}\n" + std::string(8000, 'j') + "\n");
    // The server is pumped while the client reads: where socket buffers are small
    // (Wine's), most of the echoes wait at the server until the client makes room.
    const std::string all = replies(*c, pings.size() + kErr.size());
    ASSERT_EQ(all.size(), pings.size() + kErr.size());
    EXPECT_EQ(all.substr(pings.size()), kErr) << "the refusal was lost";
    std::string after;
    EXPECT_TRUE(pollUntil([&] {
        if (sock::waitReadable(c->handle(), 1) != sock::Wait::Ready) return false;
        uint8_t buf[256];
        const int n = sock::receive(c->handle(), buf, sizeof buf);
        if (n > 0) after.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        return n <= 0;
    })) << "the connection was not closed";
    EXPECT_EQ(after, "") << "more came after the refusal";
}

TEST_F(ControlServerSockets, AFloodingClientGetsItsBudgetAndOthersAreAnswered) {
    // A larger budget than the engine's, so that the echoes outgrow the socket
    // buffers in a second or two even where each poll is slow (Wine).
    ControlServer::Limits limits;
    limits.readBudget = 32768;
    startWith("", limits);
    // A small receive window, so that echoes it never reads pile up at the server
    // soon rather than after megabytes of socket buffers.
    auto flood = std::make_unique<LoopbackClient>(server.port(), 0, 4096);
    ASSERT_TRUE(pollUntil([&] { return server.clientCount() == 1; }));
    auto other = connect();
    std::string burst;
    while (burst.size() < 200000) burst += "{\"t\":\"ping\"}\n";
    std::thread sender([&] {
        for (int i = 0; i < 100; ++i) flood->send(burst);  // ends early once the server has dropped it
    });
    std::this_thread::sleep_for(100ms);  // the flood waits in the socket
    other->send("{\"t\":\"ping\"}\n");
    (void)server.poll();
    // One pass handled no more of the flood than its budget: the echoes tell.
    const std::string echoes = flood->read(1 << 20, 300ms);
    EXPECT_GT(echoes.size(), 0u);
    EXPECT_LE(echoes.size(), limits.readBudget + 13) << "one poll read past the budget";
    EXPECT_EQ(replies(*other, 13), "{\"t\":\"ping\"}\n");
    // The flooder reads none of its echoes: it is dropped once they pile up.
    // Under Wine a non-blocking send to this reader was never seen to come back
    // short (in 30 s of flood), so there the echoes never pile up in the server.
    const bool dropped = runningUnderWine() || pollUntil([&] { return server.clientCount() == 1; });
    server.stop();  // ends the sender's writes either way
    sender.join();
    EXPECT_TRUE(dropped) << "unread echoes kept without bound";
}

TEST_F(ControlServerSockets, StrangersWithoutAHelloTimeOutAndGiveWayButPairedClientsStay) {
    ControlServer::Limits limits;
    limits.helloDeadline = 400ms;
    startWith("2468", limits);
    auto paired = connect();
    ASSERT_EQ(hello(*paired, R"({"t":"hello","pin":"2468"})"), kOk);
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    for (int i = 0; i < 7; ++i) idle.push_back(connect());
    ASSERT_EQ(server.clientCount(), 8);
    // A ninth connection takes the oldest stranger's slot.
    auto late = std::make_unique<LoopbackClient>(server.port());
    pollFor(50ms);
    EXPECT_TRUE(idle[0]->closedByPeer(1s));
    EXPECT_EQ(server.clientCount(), 8);
    EXPECT_EQ(hello(*late, R"({"t":"hello","pin":"2468"})"), kOk);
    // The rest never say hello and are closed at their deadline.
    ASSERT_TRUE(pollUntil([&] { return server.clientCount() == 2; }));
    for (int i = 1; i < 7; ++i) EXPECT_TRUE(idle[static_cast<size_t>(i)]->closedByPeer(1s)) << i;
    paired->send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(replies(*paired, 13), "{\"t\":\"ping\"}\n");
    EXPECT_TRUE(server.acceptsAudioFrom(sock::kLoopback));
}

TEST_F(ControlServerSockets, AWaitOnTheServersSocketsWakesForANewLineAndAConnection) {
    startServer();
    sock::WaitSet set;
    server.watch(set);
    EXPECT_EQ(set.wait(50), sock::Wait::Timeout);
    LoopbackClient c(server.port());
    set.clear();
    server.watch(set);
    ASSERT_EQ(set.wait(2000), sock::Wait::Ready) << "a pending connection did not end the wait";
    server.noteReadiness(set);
    (void)server.poll();
    ASSERT_EQ(server.clientCount(), 1);
    set.clear();
    server.watch(set);
    EXPECT_EQ(set.wait(50), sock::Wait::Timeout);
    c.send("{\"t\":\"ping\"}\n");
    set.clear();
    server.watch(set);
    ASSERT_EQ(set.wait(2000), sock::Wait::Ready) << "a line did not end the wait";
    server.noteReadiness(set);
    (void)server.poll();
    EXPECT_EQ(c.read(13), "{\"t\":\"ping\"}\n");
}

}  // namespace

namespace {

TEST_F(ControlServerSockets, StatsAreAnsweredToEntitledClientsOnlyAndNeverQueued) {
    int asked = 0;
    server.setStatsProvider([&] { return "{\"t\":\"stats\",\"n\":" + std::to_string(++asked) + "}"; });
    startServer("4711");
    auto paired = connect();
    auto stranger = connect();
    EXPECT_EQ(hello(*paired, R"({"t":"hello","pin":"4711"})"), kOk);

    stranger->send("{\"t\":\"stats\"}\n");
    pollFor(50ms);
    EXPECT_TRUE(stranger->silent(10ms)) << "an unpaired client learns nothing";
    paired->send("{\"t\":\"stats\"}\n{\"t\":\"stats\",\"x\":1}\n");
    const std::string reply = "{\"t\":\"stats\",\"n\":1}\n{\"t\":\"stats\",\"n\":2}\n";
    EXPECT_EQ(replies(*paired, reply.size()), reply) << "fresh numbers for every request";
    pollFor(50ms);
    EXPECT_TRUE(lines.empty()) << "not forwarded to the engine";
    EXPECT_EQ(asked, 2);
}

}  // namespace
