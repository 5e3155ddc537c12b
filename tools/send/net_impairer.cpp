#include "tools/send/net_impairer.h"

NetImpairer::NetImpairer(const ImpairSettings& settings) : s_(settings), state_(settings.seed) {}

bool NetImpairer::active() const {
    return s_.lossPct > 0 || s_.reorderPct > 0 || s_.duplicatePct > 0 || s_.jitterMs > 0;
}

double NetImpairer::uniform() {
    // splitmix64: tiny, fully specified, and good enough for test decisions.
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
}

std::vector<int64_t> NetImpairer::plan(int64_t packetIntervalNs) {
    // Every decision draws the same numbers whatever the settings, so that changing
    // one rate does not reshuffle the others' decisions for the same seed.
    const bool lost = uniform() * 100 < s_.lossPct;
    const bool reordered = uniform() * 100 < s_.reorderPct;
    const bool duplicated = uniform() * 100 < s_.duplicatePct;
    const double jitter = uniform();
    const double jitter2 = uniform();
    if (lost) return {};
    int64_t delay = static_cast<int64_t>(jitter * s_.jitterMs * 1e6);
    // Held past the next packet's slot (plus a millisecond so the two can't tie).
    if (reordered) delay += packetIntervalNs + 1000000;
    std::vector<int64_t> out{delay};
    if (duplicated) out.push_back(delay + static_cast<int64_t>(jitter2 * s_.jitterMs * 1e6));
    return out;
}
