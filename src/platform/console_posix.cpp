#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>

#include "platform/console.h"
#include "platform/signals_posix.h"
#include "platform/system_error.h"

namespace platform {
namespace {

constexpr const int (&kSignals)[detail::kEndingSignalCount] = detail::kEndingSignals;

// Written before the handlers are installed and only read by them, since a
// handler may use nothing but async-signal-safe calls.
termios savedSettings{};
struct sigaction previous[detail::kEndingSignalCount];
bool installed[detail::kEndingSignalCount];
volatile sig_atomic_t interrupted = 0;

extern "C" void restoreOnInterrupt(int sig) {
  // Without this the terminal stays silent after the program has gone, under
  // any shell that does not reset it (one without line editing).
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
  interrupted = 1;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] != sig || !installed[i]) continue;
    // The signal is blocked while this handler runs; raised again, it is
    // delivered on return to whatever handled it before (the default action
    // ends the program by that signal, a RemoveOnInterrupt cleans up first).
    ::sigaction(sig, &previous[i], nullptr);
    installed[i] = false;
    ::raise(sig);
  }
}

// Restores the terminal when an interrupt ends the program during a read,
// while it lives.
class RestoreOnInterrupt final {
 public:
  RestoreOnInterrupt() {
    interrupted = 0;
    detail::installForEndingSignals(restoreOnInterrupt, 0, previous, installed);
  }
  ~RestoreOnInterrupt() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      if (installed[i]) ::sigaction(kSignals[i], &previous[i], nullptr);
      installed[i] = false;
    }
  }
  RestoreOnInterrupt(const RestoreOnInterrupt&) = delete;
  RestoreOnInterrupt& operator=(const RestoreOnInterrupt&) = delete;
};

}  // namespace

util::Result<std::string> readLineNoEcho() {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    const int err = errno;
    // Not a terminal, or no standard input at all: either way no one to ask.
    if (err == ENOTTY || err == EBADF) {
      return util::fail(util::Error(systemErrorText(err), std::make_shared<NotATerminal>()));
    }
    return util::fail(systemErrorText(err));
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  savedSettings = saved;
  // Installed before echo goes off, so that there is no moment in which an
  // interrupt would leave it off.
  RestoreOnInterrupt restore;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return util::fail(systemErrorText(errno));

  std::string line;
  util::Result<std::string> result = util::fail("");
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      const int err = errno;
      // An interrupt whose earlier handler let the program live: echo is on
      // again, so reading on would show what is typed.
      if (err == EINTR && interrupted == 0) continue;
      result = util::fail(systemErrorText(err));
      break;
    }
    if (n == 0) {
      // End of input: what was typed counts, as with a line feed; nothing typed is an error.
      result = line.empty() ? util::Result<std::string>(util::fail("EOF")) : util::Result<std::string>(line);
      break;
    }
    if (c == '\n') {
      result = line;
      break;
    }
    line.push_back(c);
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fill(line.begin(), line.end(), '\0');
  if (result && !result->empty() && result->back() == '\r') result->pop_back();
  return result;
}

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace platform
