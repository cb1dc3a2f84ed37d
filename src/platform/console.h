#pragma once
// Console input for secrets.

#include <string>

#include "util/error.h"

namespace platform {

// Attached to the error of readLineNoEcho when standard input is not a
// terminal (not a console, on Windows), so that a caller can say there was
// no one to ask rather than pass on the system's reason.
struct NotATerminal final : util::ErrorDetail {};

// Reads one line from standard input with echo switched off; the line ending
// is not part of the result. Fails with the system's error when standard input
// is not a terminal ("inappropriate ioctl for device"), with NotATerminal
// attached. On Windows, standard input that is not a console gives way to the
// console itself (CONIN$) while standard error is on that console, where the
// prompt was seen; the error is standard input's. While it waits, an interrupt
// (SIGINT, SIGTERM or SIGHUP on POSIX, unless that signal is ignored; Ctrl+C,
// Ctrl+Break and the console's close on Windows) first puts the terminal's
// settings back as they were, echo included (and on Windows the console's
// output code page, see startProgram), and then ends the program as that
// interrupt would have ended it. One at a time.
util::Result<std::string> readLineNoEcho();

// Whether standard error is a terminal (a console, on Windows), where a person
// reads what is written to it.
bool stderrIsTerminal();

}  // namespace platform
