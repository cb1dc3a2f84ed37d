/*
 * Points descriptor 2 itself at the null device and back, so that text is silenced whether it
 * comes through stdio or straight to the descriptor.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/stderr_gate.h"

namespace platform::detail {

int switchStderrOff() {
  std::fflush(stderr);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return -1;  // nothing to switch to: stay as we are
  int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved >= 0 && ::dup2(null, STDERR_FILENO) < 0) {
    ::close(saved);
    saved = -1;
  }
  ::close(null);
  return saved;
}

void switchStderrBack(int saved) {
  if (saved < 0) return;
  // Anything still buffered must go to the null device before the switch.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

}  // namespace platform::detail
