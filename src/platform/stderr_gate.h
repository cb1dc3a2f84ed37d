#pragma once
// The gate to standard error. The OpenPGP library prints its internal
// diagnostics (function names, source lines) on standard error whatever the
// caller wants, and has no public switch for it: while a QuietStderr lives,
// standard error goes to the null device, so that none of it shows.
//
// Keys may be read on another thread while the program goes on, so the
// program's own text for standard error goes through writeStderr: while any
// QuietStderr lives it is kept, and it is written, in order, when the last
// one ends. Nothing the program says is lost, and the library's text never
// shows.

#include <string_view>

namespace platform {

class QuietStderr final {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
};

// Writes text to standard error and flushes it, or keeps it while a
// QuietStderr lives.
void writeStderr(std::string_view text);

namespace detail {

// Per platform: points standard error at the null device and returns what
// restores it (-1: nothing was switched); then restores it.
int switchStderrOff();
void switchStderrBack(int saved);

}  // namespace detail
}  // namespace platform
