#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "platform/interrupt.h"

namespace platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Set before the handlers are installed and read only by them: a handler may
// use nothing but async-signal-safe calls, so the path waits in a plain
// buffer.
char removePath[4096];
struct sigaction previous[std::size(kSignals)];
bool installed[std::size(kSignals)];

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
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_RESETHAND;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    installed[i] = false;
    struct sigaction old {};
    if (::sigaction(kSignals[i], nullptr, &old) != 0) continue;
    // A signal ignored on purpose (nohup) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    installed[i] = ::sigaction(kSignals[i], &action, &previous[i]) == 0;
  }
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
