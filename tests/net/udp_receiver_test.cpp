/*
 * Exercises UdpReceiver with real datagrams over loopback, sent by a small helper that owns its
 * own socket. Tests bind first, read the port back and send to it, then receive either with a time
 * limit or, after a wait set reports the socket ready, without waiting. Timeouts, lost datagrams
 * and a missing socket all come back from receive as -1.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "net/socket_ops.h"
#include "net/udp_receiver.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sender {
    SocketHandle s = sock::openUdp();
    ~Sender() { sock::close(s); }
    void send(uint16_t port, size_t size, uint8_t fill) {
        std::vector<uint8_t> d(size, fill);
        // A failed ASSERT returns only from this function, so the test that called it carries on.
        ASSERT_EQ(sock::sendDatagram(s, d.data(), d.size(), sock::kLoopback, port), static_cast<int>(size));
    }
};

TEST(UdpReceiver, NewReceiverHasNoSocket) {
    UdpReceiver r;
    uint8_t buf[16];
    EXPECT_EQ(r.port(), 0);
    EXPECT_EQ(r.receive(buf, sizeof buf, 0), -1);
}

TEST(UdpReceiver, ReceivesDatagramsAndReportsTheSender) {
    UdpReceiver r;
    // Port 0 lets the system choose a free port, so the tests never depend on a fixed one.
    ASSERT_TRUE(r.bind(0));
    ASSERT_NE(r.port(), 0);
    Sender s;
    s.send(r.port(), 100, 7);
    std::vector<uint8_t> buf(2048);
    uint32_t from = 0;
    ASSERT_EQ(r.receive(buf.data(), buf.size(), 1000, &from), 100);
    EXPECT_EQ(buf[99], 7);
    EXPECT_EQ(from, sock::kLoopback);
}

TEST(UdpReceiver, OversizedDatagramIsLostNotTruncated) {
    UdpReceiver r;
    ASSERT_TRUE(r.bind(0));
    Sender s;
    s.send(r.port(), 3000, 1);
    s.send(r.port(), 20, 2);
    std::vector<uint8_t> buf(2048);
    // A timeout gives -1 as well; it is the next receive, returning the 20-byte datagram, that
    // shows the large one was taken off the queue.
    EXPECT_EQ(r.receive(buf.data(), buf.size(), 1000), -1);
    ASSERT_EQ(r.receive(buf.data(), buf.size(), 1000), 20);
    EXPECT_EQ(buf[0], 2);
}

TEST(UdpReceiver, ReceiveTimesOutAfterTheWait) {
    UdpReceiver r;
    ASSERT_TRUE(r.bind(0));
    uint8_t buf[64];
    const auto t0 = Clock::now();
    EXPECT_EQ(r.receive(buf, sizeof buf, 20), -1);
    const auto elapsed = Clock::now() - t0;
    // The lower bound sits below the 20 ms asked for to allow for coarse timers, the upper one far
    // above it for a busy machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(15));
    EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(UdpReceiver, BindingATakenPortFailsAndLeavesNoSocket) {
    UdpReceiver first;
    ASSERT_TRUE(first.bind(0));
    UdpReceiver second;
    EXPECT_FALSE(second.bind(first.port()));
    uint8_t buf[16];
    EXPECT_EQ(second.receive(buf, sizeof buf, 0), -1);
    // Closing must be harmless without a socket, and when repeated.
    second.close();
    second.close();
}

TEST(UdpReceiver, ReceiveNowDrainsABurstWithSenderPortsAndNeverWaits) {
    UdpReceiver r;
    ASSERT_TRUE(r.bind(0));
    Sender s;
    ASSERT_TRUE(sock::bind(s.s, sock::kLoopback, 0));
    for (uint8_t i = 0; i < 50; ++i) s.send(r.port(), 200, i);
    sock::WaitSet set;
    // The receiver adds its own socket to the set and returns its place there, which readable()
    // needs after the wait.
    const int at = r.watch(set);
    ASSERT_EQ(set.wait(2000), sock::Wait::Ready);
    ASSERT_TRUE(set.readable(at));
    std::vector<uint8_t> buf(2048);
    // One wait covers all fifty reads; the fill byte numbers the datagrams and so checks their
    // order too.
    for (uint8_t i = 0; i < 50; ++i) {
        uint32_t from = 0;
        uint16_t fromPort = 0;
        ASSERT_EQ(r.receiveNow(buf.data(), buf.size(), &from, &fromPort), 200) << "datagram " << int{i};
        EXPECT_EQ(buf[0], i);
        EXPECT_EQ(from, sock::kLoopback);
        EXPECT_EQ(fromPort, sock::localPort(s.s));
    }
    const auto t0 = Clock::now();
    EXPECT_EQ(r.receiveNow(buf.data(), buf.size(), nullptr, nullptr), sock::kWouldBlock);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(10));
}

TEST(UdpReceiver, NoOtherSocketCanBindBesideIt) {
    UdpReceiver r;
    ASSERT_TRUE(r.bind(0));
    // An intruder asking to share the port, as SO_REUSEADDR allows on Windows.
    SocketHandle intruder = sock::openUdp();
    sock::setReuseAddress(intruder);
    EXPECT_FALSE(sock::bind(intruder, sock::kAnyAddress, r.port()));
    EXPECT_FALSE(sock::bind(intruder, sock::kLoopback, r.port()));
    sock::close(intruder);
}

TEST(UdpReceiver, RebindReplacesTheSocket) {
    UdpReceiver r;
    ASSERT_TRUE(r.bind(0));
    const uint16_t old = r.port();
    ASSERT_TRUE(r.bind(0));
    UdpReceiver other;
    // The receiver is still alive on its second socket, so only the rebind can have freed this
    // port.
    EXPECT_TRUE(other.bind(old)) << "the first socket was not closed";
}

}  // namespace
