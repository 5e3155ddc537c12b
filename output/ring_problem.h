#pragma once

// Why the ring's shared-memory region cannot be used, in words for the user: what
// is wrong with the object that holds the name and how to get rid of it. One
// implementation per platform (ring_problem_posix.cpp, ring_problem_win32.cpp).

#include <string>

enum class RingUse { Write, Read };

// A sentence without a line end, or an empty text when nothing is in the way:
// for Write, when the engine could create or open the region after all; for
// Read, also when the region is simply not there yet (the engine is not running).
std::string describeRingProblem(RingUse use);
