#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/console.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"

namespace platform {
namespace {

util::Error notATerminal(DWORD code) { return util::Error(systemErrorText(code), std::make_shared<NotATerminal>()); }

// Set before the handler is added and only read by it.
HANDLE consoleIn = nullptr;
DWORD savedMode = 0;

// Runs on a thread of its own. The console's mode outlives the program, so
// it is put back first; returning FALSE then hands the event on to the
// handlers added before (RemoveOnInterrupt's) and to the default one, which
// ends the program.
BOOL WINAPI restoreOnConsoleEvent(DWORD) {
  SetConsoleMode(consoleIn, savedMode);
  return FALSE;
}

class RestoreOnInterrupt final {
 public:
  RestoreOnInterrupt(HANDLE in, DWORD mode) {
    consoleIn = in;
    savedMode = mode;
    active_ = SetConsoleCtrlHandler(restoreOnConsoleEvent, TRUE) != 0;
  }
  ~RestoreOnInterrupt() {
    if (active_) SetConsoleCtrlHandler(restoreOnConsoleEvent, FALSE);
  }
  RestoreOnInterrupt(const RestoreOnInterrupt&) = delete;
  RestoreOnInterrupt& operator=(const RestoreOnInterrupt&) = delete;

 private:
  bool active_ = false;
};

}  // namespace

util::Result<std::string> readLineNoEcho() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  // A process without standard input gets no handle and no error code; the
  // last error would be stale, whatever it is.
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return util::fail(notATerminal(ERROR_INVALID_HANDLE));
  DWORD saved = 0;
  // Fails when standard input is a pipe or a file rather than a console.
  if (!GetConsoleMode(in, &saved)) return util::fail(notATerminal(GetLastError()));
  const DWORD quiet = (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  // Added before echo goes off, so that there is no moment in which Ctrl+C
  // would leave it off.
  RestoreOnInterrupt restore(in, saved);
  if (!SetConsoleMode(in, quiet)) return util::fail(systemErrorText(GetLastError()));

  // Read as UTF-16, so that a passphrase outside the console's code page
  // arrives unchanged.
  std::wstring line;
  util::Result<std::string> result = util::fail("");
  for (;;) {
    wchar_t buf[256];
    DWORD n = 0;
    if (!ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &n, nullptr)) {
      result = util::fail(systemErrorText(GetLastError()));
      break;
    }
    if (n == 0) {
      // End of input: what was typed counts, as with a line feed; nothing typed is an error.
      result = line.empty() ? util::Result<std::string>(util::fail("EOF")) : util::Result<std::string>(narrow(line));
      break;
    }
    const std::wstring_view got(buf, n);
    std::fill(buf, buf + n, L'\0');
    const std::size_t lf = got.find(L'\n');
    line.append(got.substr(0, lf));
    if (lf != std::wstring_view::npos) {
      result = narrow(line);
      break;
    }
  }
  SetConsoleMode(in, saved);
  std::fill(line.begin(), line.end(), L'\0');
  if (result && !result->empty() && result->back() == '\r') result->pop_back();
  return result;
}

bool stderrIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace platform
