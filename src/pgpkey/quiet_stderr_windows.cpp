#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "pgpkey/quiet_stderr.h"

namespace pgpkey {

// RNP writes through the C runtime's stderr, so the runtime's descriptor 2 is
// the one to point at the null device.
QuietStderr::QuietStderr() {
  std::fflush(stderr);
  const int null = _open("NUL", _O_WRONLY | _O_NOINHERIT);
  if (null < 0) return;  // nothing to switch to: stay as we are
  saved_ = _dup(2);
  if (saved_ >= 0 && _dup2(null, 2) != 0) {
    _close(saved_);
    saved_ = -1;
  }
  _close(null);
}

QuietStderr::~QuietStderr() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  _dup2(saved_, 2);
  _close(saved_);
}

}  // namespace pgpkey
