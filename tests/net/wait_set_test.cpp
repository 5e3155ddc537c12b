// The wait set on real loopback sockets, waited on pass after pass as the engine's
// loop does: what it reports must follow the sockets, whether the set stayed the
// same, changed, or holds a socket whose number a closed one had.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "net/socket_ops.h"

namespace {

struct Bound {
    SocketHandle s = sock::openUdp();
    uint16_t port = 0;
    Bound() {
        if (s != kNoSocket && sock::bind(s, sock::kLoopback, 0) && sock::setNonBlocking(s)) port = sock::localPort(s);
    }
    ~Bound() { sock::close(s); }
    bool ok() const { return port != 0; }
};

void sendTo(uint16_t port) {
    SocketHandle s = sock::openUdp();
    const uint8_t byte = 1;
    EXPECT_EQ(sock::sendDatagram(s, &byte, 1, sock::kLoopback, port), 1);
    sock::close(s);
}

void drain(SocketHandle s) {
    uint8_t buf[16];
    while (sock::receiveDatagramNow(s, buf, sizeof buf, nullptr, nullptr) != sock::kWouldBlock) {}
}

// Which of the set's sockets the wait found readable, one bit each.
unsigned waitFor(sock::WaitSet& set, const SocketHandle* sockets, int count, int waitMs) {
    set.clear();
    for (int i = 0; i < count; ++i) EXPECT_EQ(set.add(sockets[i]), i);
    (void)set.wait(waitMs);
    unsigned readable = 0;
    for (int i = 0; i < count; ++i) readable |= set.readable(i) ? 1u << i : 0u;
    return readable;
}

TEST(WaitSet, FollowsTheSocketsAcrossWaitsOnTheSameAndOnChangedSets) {
    ASSERT_TRUE(ensureWinsock());
    Bound a;
    Bound b;
    ASSERT_TRUE(a.ok() && b.ok());
    sock::WaitSet set;
    const SocketHandle both[] = {a.s, b.s};
    const SocketHandle onlyA[] = {a.s};
    const SocketHandle aTwice[] = {a.s, b.s, a.s};

    EXPECT_EQ(waitFor(set, both, 2, 0), 0u);
    sendTo(b.port);
    EXPECT_EQ(waitFor(set, both, 2, 2000), 0b10u);
    EXPECT_EQ(waitFor(set, both, 2, 0), 0b10u) << "still readable until it is read";
    drain(b.s);
    EXPECT_EQ(waitFor(set, both, 2, 0), 0u);
    sendTo(a.port);
    EXPECT_EQ(waitFor(set, both, 2, 2000), 0b01u);
    sendTo(b.port);
    EXPECT_EQ(waitFor(set, onlyA, 1, 2000), 0b1u) << "a socket left out of the set is not reported";
    EXPECT_EQ(waitFor(set, aTwice, 3, 2000), 0b111u) << "a socket in the set twice is ready at both places";
    drain(a.s);
    EXPECT_EQ(waitFor(set, aTwice, 3, 2000), 0b010u);
    drain(b.s);
    EXPECT_EQ(waitFor(set, both, 2, 0), 0u);
}

// A closed socket's number is the next one handed out: the set that names it again
// names another socket, which must be watched, not taken for the one that was.
TEST(WaitSet, WatchesANewSocketThatTookAClosedOnesNumber) {
    ASSERT_TRUE(ensureWinsock());
    Bound a;
    auto b = std::make_unique<Bound>();
    ASSERT_TRUE(a.ok() && b->ok());
    sock::WaitSet set;
    const SocketHandle first[] = {a.s, b->s};
    EXPECT_EQ(waitFor(set, first, 2, 0), 0u);
    const SocketHandle oldNumber = b->s;
    b.reset();
    Bound c;
    ASSERT_TRUE(c.ok());
    const SocketHandle second[] = {a.s, c.s};
    if (c.s != oldNumber) std::printf("note: the system gave the new socket another number\n");
    sendTo(c.port);
    EXPECT_EQ(waitFor(set, second, 2, 2000), 0b10u);
}

}  // namespace
