#pragma once

#include <chrono>
#include <cstdint>

// Which sender's datagrams may play. Pairing admits an address, but any program
// on that host (or behind the same NAT) can send from another port; so the first
// valid datagram after a pairing edge fixes the source, address and port, and
// datagrams from anywhere else are dropped while that source keeps sending. A
// new pairing edge, or a second of silence from the source (a sender that
// restarted its socket), lets the next one take its place. Times are passed in.
class AudioSourceLatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kSilenceBeforeRelatch = std::chrono::seconds(1);

    // A pairing edge: the next admitted datagram fixes the source.
    void release() { latched_ = false; }
    // For a valid datagram from an entitled address: true when it may play.
    // replaced, when given, is set when this datagram's source took the place of
    // another that had gone silent: a new sender, whose stream starts afresh.
    [[nodiscard]] bool admit(uint32_t address, uint16_t port, Clock::time_point now, bool* replaced = nullptr) {
        const bool same = latched_ && address == address_ && port == port_;
        if (replaced) *replaced = false;
        if (!same) {
            if (latched_ && now - lastHeard_ < kSilenceBeforeRelatch) return false;
            if (replaced) *replaced = latched_;
            latched_ = true;
            address_ = address;
            port_ = port;
        }
        lastHeard_ = now;
        return true;
    }

private:
    bool latched_ = false;
    uint32_t address_ = 0;
    uint16_t port_ = 0;
    Clock::time_point lastHeard_{};
};
