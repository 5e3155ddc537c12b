#pragma once

// What the tools need from the console, one implementation per platform
// (terminal_posix.cpp, terminal_win32.cpp).

#include <cstdio>

// True when the stream is an interactive terminal (a status line may then be
// redrawn in place); false for pipes and files, which get plain lines.
[[nodiscard]] bool isTerminal(std::FILE* stream);

// The width of the terminal behind the stream in columns, or 0 when it is no
// terminal or does not say.
[[nodiscard]] int terminalColumns(std::FILE* stream);

// Puts standard input into binary mode, so raw PCM is read byte for byte (no
// text-mode translation of 0x0D 0x0A or stop at 0x1A on Windows).
void setStdinBinary();
