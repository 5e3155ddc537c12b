#pragma once

#include <atomic>

// Cleared by the console control handler (Ctrl+C, Ctrl+Break, close, log-off,
// shutdown on Windows; SIGINT, SIGTERM, SIGHUP elsewhere). Read by the main loop.
extern std::atomic<bool> running;

// Registers the handler. On Windows it also puts the standard streams into
// binary mode, so that every console line ends in "\n" exactly as written.
void installConsoleCtrlHandler();

// Called by the engine when its shutdown is complete and its output flushed. On
// Windows, where the system ends the process as soon as the handler of a close,
// log-off or shutdown event returns, that handler waits for it (bounded).
void notifyShutdownComplete();
