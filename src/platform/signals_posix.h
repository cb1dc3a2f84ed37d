#pragma once
// The signals that end a program from its terminal or its supervisor, and
// handlers for them that leave a signal ignored on purpose alone. Shared by
// the POSIX files that must undo something before the program ends.

#include <signal.h>

#include <cstddef>
#include <iterator>

namespace platform::detail {

inline constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
inline constexpr std::size_t kEndingSignalCount = std::size(kEndingSignals);

// Installs `handler` (with `flags`, every ending signal blocked while it
// runs) for each ending signal that is not ignored, as under nohup; keeps the
// actions it replaced in `previous`, and says in `installed` which it did.
inline void installForEndingSignals(void (*handler)(int), int flags, struct sigaction (&previous)[kEndingSignalCount],
                                    bool (&installed)[kEndingSignalCount]) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  for (int sig : kEndingSignals) sigaddset(&action.sa_mask, sig);
  for (std::size_t i = 0; i < kEndingSignalCount; ++i) {
    installed[i] = false;
    struct sigaction old {};
    if (::sigaction(kEndingSignals[i], nullptr, &old) != 0) continue;
    // A signal ignored on purpose (nohup) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    installed[i] = ::sigaction(kEndingSignals[i], &action, &previous[i]) == 0;
  }
}

}  // namespace platform::detail
