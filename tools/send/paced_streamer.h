#pragma once

// Sends the encoded packets as datagrams on the 20 ms packet clock: numbers them,
// passes each through the network impairer, and holds the delayed copies until
// their time. The clock is an absolute schedule, so a long stream does not drift;
// a source that stalls restarts the schedule instead of catching up in a burst.

#include <cstdint>
#include <vector>

#include "net/audio_packet.h"
#include "net/socket_ops.h"
#include "tools/send/net_impairer.h"
#include "tools/send/send_options.h"

class PacedStreamer {
public:
    PacedStreamer(const SendOptions& options, uint32_t address);
    ~PacedStreamer();
    PacedStreamer(const PacedStreamer&) = delete;
    PacedStreamer& operator=(const PacedStreamer&) = delete;

    // Opens the UDP socket; false when the system refuses one.
    [[nodiscard]] bool open();
    // The first packet is due at `start`.
    void begin(int64_t start);
    // When the next packet is due.
    int64_t nextDue() const;
    // Numbers `opus` as the next packet, due at `due`, and sends what is due now.
    void send(const std::vector<uint8_t>& opus, int64_t due);
    // Sends the held copies due by `now`, or all of them.
    void sendDue(int64_t now, bool all);
    // The earlier of `wake` and the next held copy's time.
    int64_t wakeFor(int64_t wake) const;
    bool holding() const { return !pending_.empty(); }
    // When the last held copy is due; only while holding().
    int64_t lastHeldDue() const { return pending_.back().due; }

    uint64_t packets() const { return sent_; }
    uint64_t datagrams() const { return datagrams_; }
    uint64_t resyncs() const { return resyncs_; }

private:
    struct Copy {
        int64_t due;
        std::vector<uint8_t> datagram;
    };

    const SendOptions& o_;
    uint32_t address_;
    SocketHandle udp_ = kNoSocket;
    NetImpairer impairer_;
    std::vector<Copy> pending_;  // impaired copies not yet due, kept in due order
    double packetInterval_;
    SeqNo seq_;
    int64_t anchor_ = 0;  // due time of packet number `sinceAnchor_` 0
    uint64_t sinceAnchor_ = 0;
    uint64_t sent_ = 0;       // packets encoded and scheduled
    uint64_t datagrams_ = 0;  // datagrams that left the socket
    uint64_t resyncs_ = 0;
};
