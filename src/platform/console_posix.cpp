#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/console.h"
#include "platform/system_error.h"

namespace platform {
util::Result<std::string> readLineNoEcho() {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return util::fail(systemErrorText(errno));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return util::fail(systemErrorText(errno));

  std::string line;
  util::Result<std::string> result = util::fail("");
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = util::fail(systemErrorText(errno));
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

}  // namespace platform
