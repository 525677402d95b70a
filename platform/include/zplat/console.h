// The program's terminal, for text views of programs that have no window:
// single keys without waiting for a line, and text written at once.
#pragma once

#include <string>

namespace zplat {

// Puts standard input into single-key mode (no echo, no line buffering)
// when it is a terminal; the previous mode comes back with the restore call
// or at process end.
void ConsoleKeyMode();
void ConsoleRestoreMode();
// The next key typed, without waiting; -1 when none is there (also at end
// of input).
int ConsoleReadKey();
// Writes UTF-8 text to standard output and flushes it.
void ConsoleWrite(const std::string& text);

}  // namespace zplat
