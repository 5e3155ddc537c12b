// The writer's first second of audio, counted in page faults: the process's own
// count (getrusage), which only POSIX systems keep in this form.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <vector>

#include "output/shared_mapping.h"
#include "output/wv_ring.h"

namespace {

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

TEST(RingFaults, FirstSecondOfAudioTakesNoPageFaults) {
    SharedMapping_Unlink(kWVRingName);
    WVRingWriter writer;
    ASSERT_TRUE(WVRing_OpenWriter(writer));
    std::vector<float> block(960 * 2, 0.25f);
    // Once, so that the code and the block are in place before the count starts.
    ASSERT_EQ(WVRing_Write(writer, block.data(), 960), 960u);
    const long before = minorFaults();
    for (int i = 1; i < 50; ++i) ASSERT_EQ(WVRing_Write(writer, block.data(), 960), 960u);
    const long faults = minorFaults() - before;
    WVRing_Close(writer);
    SharedMapping_Unlink(kWVRingName);
    // Left to the writes, the slots' pages would fault in one by one: about 90.
    EXPECT_LE(faults, 4) << "the ring's pages were faulted in by the writes themselves";
}

}  // namespace
