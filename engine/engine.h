#pragma once

// The engine's entry: start-up, the main loop until a console control event, and
// shutdown. Returns the process exit code: 0 after an orderly shutdown, 1 when
// start-up fails.
int runEngine(int argc, const char* const* argv);
