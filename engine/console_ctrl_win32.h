#pragma once

#include <windows.h>

// The console control handler itself, for the tests that call it as the system
// would. Every event clears `running`; close, log-off and shutdown then wait up
// to kShutdownWaitMs for notifyShutdownComplete(), inside the time the system
// allows before it ends the process.
constexpr DWORD kShutdownWaitMs = 4500;
BOOL WINAPI onConsoleCtrl(DWORD event);
