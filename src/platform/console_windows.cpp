#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/console.h"
#include "platform/system_error.h"
#include "platform/unique_handle_windows.h"
#include "platform/wide_windows.h"

namespace platform {
namespace {

util::Error notATerminal(DWORD code) { return util::Error(systemErrorText(code), std::make_shared<NotATerminal>()); }

// Set before the handler is added and only read by it.
HANDLE consoleIn = nullptr;
DWORD savedMode = 0;

// Runs on a thread of its own. The console's mode outlives the program, so
// it is put back first; returning FALSE then hands the event on to the
// handlers added before (RemoveOnInterrupt's, the start-up's that puts the
// output code page back) and to the default one, which ends the program.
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

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) != 0;
}

// The console's own input, for a person at the console whose standard input
// is redirected (`type data | vellum …`, a script's pipe). Only while standard
// error is on that console too, so that the person saw the prompt: under
// mintty without a pseudo console every standard handle is a pipe and the
// console is a hidden one that no one can type into, so reading it would
// wait for ever. Write access is what SetConsoleMode needs.
HANDLE openConsoleInput() {
  if (!isConsole(GetStdHandle(STD_ERROR_HANDLE))) return INVALID_HANDLE_VALUE;
  return CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

}  // namespace

util::Result<std::string> readLineNoEcho() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  // Opened when standard input is not the console; closed only after the
  // mode is back and the handler that uses it is gone.
  UniqueHandle console;
  // A process without standard input gets no handle and no error code; the
  // last error would be stale, whatever it is.
  const bool noStdin = in == INVALID_HANDLE_VALUE || in == nullptr;
  // Fails when standard input is a pipe or a file rather than a console.
  if (noStdin || !GetConsoleMode(in, &saved)) {
    // The reason standard input cannot be asked, should the console not do either.
    const DWORD why = noStdin ? static_cast<DWORD>(ERROR_INVALID_HANDLE) : GetLastError();
    console = UniqueHandle(openConsoleInput());
    if (!console.valid() || !GetConsoleMode(console.get(), &saved)) return util::fail(notATerminal(why));
    in = console.get();
  }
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
    SetLastError(ERROR_SUCCESS);
    if (!ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &n, nullptr)) {
      result = util::fail(systemErrorText(GetLastError()));
      break;
    }
    if (n == 0) {
      // Ctrl+C or Ctrl+Break ends the read this way: what was typed is not
      // an answer, and the handlers end the program meanwhile.
      if (GetLastError() == ERROR_OPERATION_ABORTED) {
        result = util::fail(systemErrorText(ERROR_OPERATION_ABORTED));
        break;
      }
      // End of input: what was typed counts, as with a line feed; nothing typed is an error.
      result = line.empty() ? util::Result<std::string>(util::fail("EOF")) : util::Result<std::string>(narrow(line));
      break;
    }
    const std::wstring_view got(buf, n);
    const std::size_t lf = got.find(L'\n');
    line.append(got.substr(0, lf));
    // Wiped once copied: `got` views these very characters.
    std::fill(buf, buf + n, L'\0');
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

bool stderrIsTerminal() { return isConsole(GetStdHandle(STD_ERROR_HANDLE)); }

}  // namespace platform
