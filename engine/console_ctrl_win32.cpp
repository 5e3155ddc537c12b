#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "engine/console_ctrl.h"

std::atomic<bool> running{true};

namespace {

// Runs on a thread the system creates for the event; every event type is handled alike.
BOOL WINAPI onConsoleCtrl(DWORD) {
    running.store(false);
    return TRUE;
}

}  // namespace

void installConsoleCtrlHandler() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // msvcrt buffers stderr when it is a pipe; warnings must appear when they happen.
    setvbuf(stderr, nullptr, _IONBF, 0);
    SetConsoleCtrlHandler(onConsoleCtrl, TRUE);
}
