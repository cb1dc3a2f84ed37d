#pragma once
// Cleaning up after an interrupt.

#include <string>

namespace platform {

// While it lives, an interrupt of the program (SIGINT, SIGTERM or SIGHUP on
// POSIX, unless the signal was ignored when it was made; the console's
// Ctrl+C, Ctrl+Break and close events on Windows) removes the file at `path`
// before the program ends as that interrupt would end it. One at a time.
class RemoveOnInterrupt final {
 public:
  explicit RemoveOnInterrupt(const std::string& path);
  ~RemoveOnInterrupt();
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;

 private:
  bool active_ = false;
};

}  // namespace platform
