#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "tools/common/terminal.h"

bool isTerminal(std::FILE* stream) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console; a pipe or file (also a mintty pipe) is not one.
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

int terminalColumns(std::FILE* stream) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void setStdinBinary() { _setmode(_fileno(stdin), _O_BINARY); }
