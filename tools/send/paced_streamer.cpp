#include "tools/send/paced_streamer.h"

#include <algorithm>

#include "tools/common/mono_clock.h"

namespace {

constexpr int64_t kPacketInterval = 20 * kNanosPerMilli;
// A source that stalls (a pipe with nothing in it) makes the sender late; past this
// the schedule starts again from now rather than sending the backlog in a burst.
constexpr int64_t kResyncAfter = 200 * kNanosPerMilli;

}  // namespace

PacedStreamer::PacedStreamer(const SendOptions& options, uint32_t address)
    : o_(options),
      address_(address),
      impairer_(options.impair),
      // A clock N ppm fast sends its 20 ms packets that much sooner.
      packetInterval_(static_cast<double>(kPacketInterval) / (1 + options.clockPpm * 1e-6)),
      seq_(options.firstSeq) {}

PacedStreamer::~PacedStreamer() { sock::close(udp_); }

bool PacedStreamer::open() {
    udp_ = sock::openUdp();
    return udp_ != kNoSocket;
}

void PacedStreamer::begin(int64_t start) {
    anchor_ = start;
    sinceAnchor_ = 0;
}

int64_t PacedStreamer::nextDue() const {
    return anchor_ + static_cast<int64_t>(static_cast<double>(sinceAnchor_) * packetInterval_);
}

void PacedStreamer::send(const std::vector<uint8_t>& opus, int64_t due) {
    std::vector<uint8_t> datagram(kAudioPacketHeaderSize + opus.size());
    writePacketHeader(datagram.data(), seq_, static_cast<uint16_t>(opus.size()));
    std::copy(opus.begin(), opus.end(), datagram.begin() + kAudioPacketHeaderSize);
    const int64_t now = monoNow();
    for (const int64_t delay : impairer_.plan(kPacketInterval)) {
        // Delays count from the schedule, not from a late wake-up.
        Copy c{due + delay, datagram};
        const auto at = std::upper_bound(pending_.begin(), pending_.end(), c.due,
                                         [](int64_t d, const Copy& x) { return d < x.due; });
        pending_.insert(at, std::move(c));
    }
    sendDue(now, false);
    ++seq_;
    ++sent_;
    ++sinceAnchor_;
    if (now - due > kResyncAfter) {
        anchor_ = now;
        sinceAnchor_ = 0;
        ++resyncs_;
    }
}

void PacedStreamer::sendDue(int64_t now, bool all) {
    size_t i = 0;
    for (; i < pending_.size() && (all || pending_[i].due <= now); ++i) {
        if (sock::sendDatagram(udp_, pending_[i].datagram.data(), pending_[i].datagram.size(), address_, o_.port) > 0) {
            ++datagrams_;
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
}

int64_t PacedStreamer::wakeFor(int64_t wake) const {
    return pending_.empty() ? wake : std::min(wake, pending_.front().due);
}
