#pragma once

#include <string>

// The PIN from the command line: the value after the last "--pin" that is not the
// last argument. Values are not skipped, and other arguments are ignored.
std::string scanPin(int argc, const char* const* argv);
