/*
 * Checks the plan that NetImpairer draws for each packet: a list of delays in nanoseconds, empty
 * when the packet is lost and two long when it is duplicated. run() starts a new impairer each
 * time, so two runs can differ through their settings alone.
 */
#include <gtest/gtest.h>

#include "tools/send/net_impairer.h"

namespace {

constexpr int64_t kInterval = 20000000;

std::vector<std::vector<int64_t>> run(const ImpairSettings& s, int packets) {
    NetImpairer imp(s);
    std::vector<std::vector<int64_t>> plans;
    for (int i = 0; i < packets; ++i) plans.push_back(imp.plan(kInterval));
    return plans;
}

TEST(NetImpairer, WithoutFaultsEveryPacketGoesOnceOnTime) {
    const ImpairSettings none;
    EXPECT_FALSE(NetImpairer(none).active());
    for (const auto& p : run(none, 1000)) ASSERT_EQ(p, std::vector<int64_t>{0});
}

TEST(NetImpairer, TheSameSeedRepeatsTheRunAndAnotherSeedDoesNot) {
    ImpairSettings s;
    s.lossPct = 10;
    s.reorderPct = 10;
    s.duplicatePct = 10;
    s.jitterMs = 15;
    s.seed = 7;
    const auto a = run(s, 2000);
    EXPECT_EQ(a, run(s, 2000));
    s.seed = 8;
    EXPECT_NE(a, run(s, 2000));
}

TEST(NetImpairer, RatesAndDelaysAreAsAsked) {
    ImpairSettings s;
    s.lossPct = 20;
    s.reorderPct = 10;
    s.duplicatePct = 5;
    s.jitterMs = 10;
    s.seed = 99;
    const int n = 20000;
    int lost = 0, reordered = 0, duplicated = 0;
    for (const auto& p : run(s, n)) {
        if (p.empty()) {
            ++lost;
            // A lost packet has no delay to look at, so the other two faults are counted among the
            // packets that remain.
            continue;
        }
        ASSERT_LE(p.size(), 2u);
        if (p.size() == 2) ++duplicated;
        // A reordered packet goes out after its successor's slot; jitter alone stays within 10 ms.
        if (p[0] > kInterval) ++reordered;
        else ASSERT_LE(p[0], 10000000);
        for (int64_t d : p) ASSERT_GE(d, 0);
    }
    EXPECT_NEAR(lost, n * 0.20, n * 0.02);
    // 80 % of the 20000 packets survive and a tenth of those are reordered: 1600, give or take
    // 400.
    EXPECT_NEAR(reordered, n * 0.80 * 0.10, n * 0.02);
    EXPECT_NEAR(duplicated, n * 0.80 * 0.05, n * 0.02);
}

TEST(NetImpairer, ChangingOneRateKeepsTheOtherDecisions) {
    ImpairSettings s;
    s.lossPct = 10;
    s.seed = 3;
    const auto lossOnly = run(s, 500);
    s.duplicatePct = 50;
    const auto withDuplicates = run(s, 500);
    // Turning duplicates on must not shift the random draws that decide the losses: packet i is
    // lost in both runs or in neither.
    for (size_t i = 0; i < lossOnly.size(); ++i) ASSERT_EQ(lossOnly[i].empty(), withDuplicates[i].empty()) << i;
}

}  // namespace
