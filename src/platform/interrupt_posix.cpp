#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "platform/interrupt.h"
#include "platform/signals_posix.h"

namespace platform {
namespace {

constexpr const int (&kSignals)[detail::kEndingSignalCount] = detail::kEndingSignals;

// Set before the handlers are installed and read only by them: a handler may
// use nothing but async-signal-safe calls, so the path waits in a plain
// buffer.
char removePath[4096];
struct sigaction previous[detail::kEndingSignalCount];
bool installed[detail::kEndingSignalCount];

extern "C" void onInterrupt(int sig) {
  ::unlink(removePath);
  // SA_RESETHAND has put back the default action: once this handler returns,
  // the signal ends the program as it would have without us.
  ::raise(sig);
}

}  // namespace

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path) {
  if (path.empty() || path.size() >= sizeof removePath) return;
  std::memcpy(removePath, path.c_str(), path.size() + 1);
  detail::installForEndingSignals(onInterrupt, SA_RESETHAND, previous, installed);
  active_ = true;
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  if (!active_) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (installed[i]) ::sigaction(kSignals[i], &previous[i], nullptr);
    installed[i] = false;
  }
}

}  // namespace platform
