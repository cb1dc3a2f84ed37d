#pragma once
// RNP prints its internal diagnostics (function names, source lines) on
// standard error whatever the caller wants, and has no public switch for it.
// While a QuietStderr lives, standard error goes to the null device, so the
// namespace prints nothing. Only RNP runs meanwhile: the program has one
// thread, and the threads that read keys side by side all work under one
// QuietStderr of the thread that waits for them.

namespace pgpkey {

class QuietStderr final {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace pgpkey
