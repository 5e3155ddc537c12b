#pragma once

// Simulated network faults for testing a receiver: loss, reordering, duplication
// and jitter, decided per packet from a seeded generator, so that a run with the
// same seed and settings makes the same decisions on every platform.

#include <cstdint>
#include <vector>

struct ImpairSettings {
    double lossPct = 0;
    double reorderPct = 0;
    double duplicatePct = 0;
    int jitterMs = 0;
    uint64_t seed = 1;
};

class NetImpairer {
public:
    explicit NetImpairer(const ImpairSettings& settings);

    // How long after its due time each copy of the next packet goes out, in
    // nanoseconds: empty when the packet is lost, two entries when duplicated.
    // A reordered packet is held back past the next packet's due time.
    std::vector<int64_t> plan(int64_t packetIntervalNs);

    bool active() const;

private:
    // Uniform in [0, 1), from the generator's raw bits (the standard
    // distributions differ between standard libraries; the generator does not).
    double uniform();

    ImpairSettings s_;
    uint64_t state_;
};
