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
        {R"({"t":"hello","pin":"1234"})", "", false},             // pairing off never matches
        {R"({"t":"hello","pin":"12345"})", "1234", false},
        {R"({"t":"hello","pin":"123"})", "1234", false},
        {R"({"t":"hello","pin":"1235"})", "1234", false},
        {R"({"t":"hello","pin":""})", "1234", false},
        {R"({"t":"hello","pin":1234})", "1234", false},           // a number, not a string
        {R"({"t":"hello"})", "1234", false},                      // no pin key
        {R"({"t":"hello","pin":)", "1234", false},                // line ends after the key
        {R"({"t":"hello","pin":")", "1234", false},               // ... after the quote
        {R"({"t":"hello","pin":"1234)", "1234", false},           // no closing quote
        {R"({"t":"hello","pin":"a\"b"})", "a\\", true},            // no escapes are interpreted
        {R"({"t":"hello","pin":"1","pin":"2"})", "1", true},       // the first key counts
        {R"({"t":"hello","pin":"1","pin":"2"})", "2", false},
        {R"({"t":"ping","pin":"1234"})", "1234", false},          // not a hello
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
        {hello, "42", false, true, Kind::HelloRefused, kErr},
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

// A blocking client on 127.0.0.1 (optionally from another local address).
class Client {
public:
    explicit Client(uint16_t port, uint32_t from = 0) {
        s_ = sock::openTcp();
        if (from != 0 && !sock::bind(s_, from, 0)) sock::close(s_);
        if (s_ != kNoSocket && !sock::connect(s_, sock::kLoopback, port)) sock::close(s_);
    }
    ~Client() { sock::close(s_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return s_ != kNoSocket; }
    void send(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const int n = sock::send(s_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Reads until `bytes` have arrived, the peer closed, or the time-out passed.
    std::string read(size_t bytes, std::chrono::milliseconds timeout = 2s) {
        std::string got;
        const auto deadline = Clock::now() + timeout;
        while (got.size() < bytes && Clock::now() < deadline) {
            if (sock::waitReadable(s_, 10) != sock::Wait::Ready) continue;
            uint8_t buf[4096];
            const int n = sock::receive(s_, buf, std::min(sizeof buf, bytes - got.size()));
            if (n <= 0) break;
            got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        }
        return got;
    }
    // True when the server closed the connection (orderly or with a reset).
    bool closedByPeer(std::chrono::milliseconds timeout = 2s) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (sock::waitReadable(s_, 10) != sock::Wait::Ready) continue;
            uint8_t buf[4096];
            const int n = sock::receive(s_, buf, sizeof buf);
            if (n == 0 || n == -1) return true;
        }
        return false;
    }
    // Nothing arrives within the wait.
    bool silent(std::chrono::milliseconds wait = 100ms) {
        return sock::waitReadable(s_, static_cast<int>(wait.count())) == sock::Wait::Timeout;
    }
    void reset() { sock::closeWithReset(s_); }
    void close() { sock::close(s_); }

private:
    SocketHandle s_ = kNoSocket;
};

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
    std::unique_ptr<Client> connect(uint32_t from = 0) {
        const int before = server.clientCount();
        auto c = std::make_unique<Client>(server.port(), from);
        EXPECT_TRUE(c->connected());
        EXPECT_TRUE(pollUntil([&] { return server.clientCount() > before; }));
        return c;
    }
    // Pumps the server until `bytes` have reached the client (or 5 s pass).
    std::string replies(Client& c, size_t bytes) {
        std::string got;
        pollUntil([&] { return (got += c.read(bytes - got.size(), 1ms)).size() >= bytes; });
        return got;
    }
    // Sends a hello and pumps the server until the reply arrives.
    std::string hello(Client& c, const std::string& line) {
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
        const size_t due = static_cast<size_t>(
            std::upper_bound(completedAt.begin(), completedAt.end(), sent) - completedAt.begin());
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
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < ControlServer::kMaxClients; ++i) clients.push_back(connect());
    ASSERT_EQ(server.clientCount(), 8);

    Client ninth(server.port());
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

TEST_F(ControlServerSockets, FiveWrongPinsLockOutTheAddressButNotOthers) {
    startServer("2468");
    for (int i = 0; i < 5; ++i) {
        auto c = connect();
        EXPECT_EQ(hello(*c, R"({"t":"hello","pin":"000)" + std::to_string(i) + "\"}"), kErr) << "guess " << i;
        EXPECT_TRUE(c->closedByPeer());
    }
    auto locked = connect();
    EXPECT_EQ(hello(*locked, R"({"t":"hello","pin":"2468"})"), kErr) << "the right PIN during the lock-out";
    EXPECT_TRUE(locked->closedByPeer());
    // Pings still work for the locked address: only hellos are refused.
    auto pinger = connect();
    pinger->send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(replies(*pinger, 13), "{\"t\":\"ping\"}\n");

    auto other = connect(kStranger);
    if (!other->connected()) GTEST_SKIP() << "127.0.0.2 is not usable as a source address here";
    EXPECT_EQ(hello(*other, R"({"t":"hello","pin":"2468"})"), kOk);
    EXPECT_TRUE(server.acceptsAudioFrom(kStranger));
    EXPECT_FALSE(server.acceptsAudioFrom(sock::kLoopback));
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
