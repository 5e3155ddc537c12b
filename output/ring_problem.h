#pragma once

// Why the ring's shared-memory region cannot be used, in words for the user: what
// is wrong with the object that holds the name and how to get rid of it. One
// implementation per platform (ring_problem_posix.cpp, ring_problem_win32.cpp).

#include <string>

enum class RingUse { Write, Read };

// A sentence without a line end, or an empty text when nothing is in the way.
// Write is asked after the writer failed: an absent region then could not be
// created. For Read an absent region is no problem: the engine is not running yet.
std::string describeRingProblem(RingUse use);
