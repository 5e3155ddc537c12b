// The audio-in step against a real loopback socket: how many datagrams a pass
// takes, and that what it leaves stays queued, in order, for the next.
#include "engine/audio_intake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "net/control_server.h"
#include "net/socket_ops.h"
#include "net/udp_receiver.h"
#include "support/opus_stream.h"

namespace {

TEST(AudioIntake, TakesAtMostItsShareAPassAndLeavesTheRestQueued) {
    ASSERT_TRUE(ensureWinsock());
    UdpReceiver udp;
    // Port 0 lets the system pick a free port, which udp.port() then gives to the sender.
    ASSERT_TRUE(udp.bind(0));
    const ControlServer control;  // pairing off: every source may play
    SocketHandle s = sock::openUdp();
    ASSERT_NE(s, kNoSocket);
    constexpr int kSent = 20;
    const std::vector<uint8_t> payload(60, 0x5A);
    for (SeqNo seq = 0; seq < kSent; ++seq) {
        const auto d = makeDatagram(seq, payload);
        ASSERT_EQ(sock::sendDatagram(s, d.data(), d.size(), sock::kLoopback, udp.port()), static_cast<int>(d.size()));
    }
    // Closing the sender does not recall datagrams already sent, so the passes below work on a
    // fixed backlog.
    sock::close(s);
    sock::WaitSet set;
    (void)udp.watch(set);
    ASSERT_EQ(set.wait(2000), sock::Wait::Ready);

    AudioIntake intake;
    std::vector<uint8_t> buf(2048);
    std::vector<SeqNo> pushed;
    // Runs one pass and returns its datagram count. The payload is compared inside the callback,
    // and the sequence number is kept for the order check at the end. All 20 datagrams leave one
    // socket, so the second callback must not run.
    const auto take = [&] {
        return intake.take(
            udp, control, buf.data(), buf.size(), std::chrono::steady_clock::now(),
            [&](SeqNo seq, const uint8_t* data, size_t size) {
                EXPECT_EQ(std::vector<uint8_t>(data, data + size), payload);
                pushed.push_back(seq);
            },
            [] { ADD_FAILURE() << "one source only"; });
    };
    constexpr int kShare = AudioIntake::kMaxDatagramsPerPass;
    static_assert(kSent > kShare, "the test needs more queued than a pass takes");
    EXPECT_EQ(take(), kShare) << "never more than its share, so the control server keeps its turn";
    // The remainder fits one pass only while kShare is at least half of kSent: with 20 sent, that
    // means 10 to 19.
    EXPECT_EQ(take(), kSent - kShare);
    EXPECT_EQ(take(), 0);
    ASSERT_EQ(pushed.size(), size_t{kSent});
    for (SeqNo seq = 0; seq < kSent; ++seq) EXPECT_EQ(pushed[seq], seq);
}

}  // namespace
