/*
 * Asks the terminal driver through isatty and ioctl; stdin needs no mode change because POSIX does
 * not translate it.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "tools/common/terminal.h"

bool isTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

int terminalColumns(std::FILE* stream) {
    winsize ws{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

void setStdinBinary() {}
