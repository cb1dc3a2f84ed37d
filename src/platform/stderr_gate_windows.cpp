#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/stderr_gate.h"

namespace platform::detail {

// RNP writes through the C runtime's stderr, so the runtime's descriptor 2 is
// the one to point at the null device.
int switchStderrOff() {
  std::fflush(stderr);
  const int null = _open("NUL", _O_WRONLY | _O_NOINHERIT);
  if (null < 0) return -1;  // nothing to switch to: stay as we are
  int saved = _dup(2);
  if (saved >= 0 && _dup2(null, 2) != 0) {
    _close(saved);
    saved = -1;
  }
  _close(null);
  return saved;
}

void switchStderrBack(int saved) {
  if (saved < 0) return;
  std::fflush(stderr);
  _dup2(saved, 2);
  _close(saved);
}

}  // namespace platform::detail
