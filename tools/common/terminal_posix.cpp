#include <unistd.h>

#include "tools/common/terminal.h"

bool isTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

void setStdinBinary() {}
