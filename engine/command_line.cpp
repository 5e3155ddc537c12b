#include "engine/command_line.h"

#include <cstring>

std::string scanPin(int argc, const char* const* argv) {
    std::string pin;
    for (int i = 1; i <= argc - 2; ++i) {
        if (std::strcmp(argv[i], "--pin") == 0) pin = argv[i + 1];
    }
    return pin;
}
