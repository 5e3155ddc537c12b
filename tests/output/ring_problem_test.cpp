// What the engine and the meter say about an object that holds the ring's name,
// against the real shared memory under that name (the fixed-resources lock keeps
// engines away meanwhile).

#include <gtest/gtest.h>

#include <string>

#include "output/ring_problem.h"
#include "output/shared_mapping.h"
#include "output/wv_ring.h"

namespace {

class RingProblem : public ::testing::Test {
protected:
    void SetUp() override { SharedMapping_Unlink(kWVRingName); }
    void TearDown() override { SharedMapping_Unlink(kWVRingName); }
};

TEST_F(RingProblem, AnObjectTooSmallIsNamedWithItsSizeAndARingThatFitsIsNoProblem) {
    EXPECT_EQ(describeRingProblem(RingUse::Read), "") << "no ring yet: the engine is not running";
    {
        // Another program's region under the ring's name, as the engine meets it.
        SharedMapping foreign;
        ASSERT_NE(foreign.createOrOpen(kWVRingName, 4096), SharedMapping::Opened::Failed);
        WVRingWriter refused;
        ASSERT_FALSE(WVRing_OpenWriter(refused));
        for (const RingUse use : {RingUse::Read, RingUse::Write}) {
            const std::string problem = describeRingProblem(use);
            EXPECT_NE(problem.find("4096 bytes, smaller than the ring's 384016"), std::string::npos) << problem;
            EXPECT_NE(problem.find("not this engine's ring"), std::string::npos) << problem;
        }
    }
    SharedMapping_Unlink(kWVRingName);
    WVRingWriter writer;
    ASSERT_TRUE(WVRing_OpenWriter(writer));
    EXPECT_EQ(describeRingProblem(RingUse::Read), "");
    EXPECT_EQ(describeRingProblem(RingUse::Write), "");
    WVRing_Close(writer);
}

}  // namespace
