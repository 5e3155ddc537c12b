#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "engine/console_ctrl.h"
#include "engine/console_ctrl_win32.h"

std::atomic<bool> running{true};

namespace {

// Set once the engine has shut down; manual reset, so every waiting handler sees it.
HANDLE shutdownDone = nullptr;

}  // namespace

BOOL WINAPI onConsoleCtrl(DWORD event) {
    running.store(false);
    switch (event) {
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // For these the system ends the process as soon as this returns (and
            // after about five seconds in any case), so the loop gets its time to
            // print the shutdown line and release everything in order.
            if (shutdownDone) WaitForSingleObject(shutdownDone, kShutdownWaitMs);
            return TRUE;
        default:
            // Ctrl+C and Ctrl+Break: the process lives on until main returns.
            return TRUE;
    }
}

void installConsoleCtrlHandler() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // msvcrt buffers stderr when it is a pipe; warnings must appear when they happen.
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (!shutdownDone) shutdownDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleCtrl, TRUE);
}

void notifyShutdownComplete() {
    if (shutdownDone) SetEvent(shutdownDone);
}
