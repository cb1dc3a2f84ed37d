#pragma once
// RNP prints its internal diagnostics (function names, source lines) on
// standard error whatever the caller wants, and has no public switch for it.
// While a QuietStderr lives, standard error goes to the null device, so the
// namespace prints nothing; the program has one thread, so nothing else is
// writing there meanwhile.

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
