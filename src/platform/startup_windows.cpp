#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "platform/startup.h"
#include "platform/wide_windows.h"

namespace platform {
namespace {

UINT savedOutputCodePage = 0;

void restoreConsoleCodePage() { SetConsoleOutputCP(savedOutputCodePage); }

// Ctrl+C, Ctrl+Break and the console's close end the program through
// ExitProcess, past the atexit handlers; this one runs on the event's own
// thread, after those added later (the passphrase prompt's puts the input
// mode back), and hands the event on to the default handler.
BOOL WINAPI restoreCodePageOnConsoleEvent(DWORD) {
  restoreConsoleCodePage();
  return FALSE;
}

}  // namespace

// The allocator is left as it is: the C runtime's heap has no settings like
// the POSIX ones, and the measurements that called for them were made there.
std::vector<std::string> startProgram(int argc, char** argv) {
  // Text mode would turn every line feed into CR LF: output must be the same
  // bytes as on every other platform (and `vellum gpg … | gpg --import`).
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The program writes UTF-8; a console shows it as such only in code page
  // 65001. The console outlives us, so its code page is put back at exit.
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) || GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode)) {
    savedOutputCodePage = GetConsoleOutputCP();
    if (savedOutputCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
      std::atexit(restoreConsoleCodePage);
      SetConsoleCtrlHandler(restoreCodePageOnConsoleEvent, TRUE);
    }
  }

  // argv holds the arguments in the ANSI code page, which loses every
  // character outside it; the wide command line holds them all.
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(narrow(wargv[i]));
  LocalFree(wargv);
  return args;
}

}  // namespace platform
