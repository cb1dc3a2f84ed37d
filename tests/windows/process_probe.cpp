// process-probe MODE [ARGS...]: the child of the platform layer's process
// tests; what it does depends on MODE.
//   args ARG...    writes each ARG in UTF-8 followed by a NUL byte, as the C
//                  runtime split the command line; exits 3 when
//                  CommandLineToArgvW splits it differently
//   cat            copies standard input to standard output byte for byte
//   exit N         exits with status N at once, reading nothing
//   sleep S        waits S seconds, then exits 0
//   zeros N        writes N zero bytes to standard output
//   startup ARG... writes the arguments as "args" does, but as vellum's own
//                  start-up (platform::startProgram) hands them over, through
//                  the C runtime's stdout
//   startup-cat    copies standard input to standard output through the C
//                  runtime's streams, after platform::startProgram
// Anything else exits 2.

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "platform/startup.h"

namespace {

std::string utf8(std::wstring_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

bool writeOut(std::string_view data) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) return false;
    data.remove_prefix(n);
  }
  return true;
}

int echoArguments(int argc, wchar_t** argv) {
  // The two parsers Windows programs use must agree on what we were given.
  int n = 0;
  wchar_t** shell = CommandLineToArgvW(GetCommandLineW(), &n);
  if (shell == nullptr) return 3;
  bool same = n == argc;
  for (int i = 2; same && i < argc; ++i) same = std::wcscmp(shell[i], argv[i]) == 0;
  LocalFree(shell);
  if (!same) return 3;
  std::string out;
  for (int i = 2; i < argc; ++i) {
    out += utf8(argv[i]);
    out += '\0';
  }
  return writeOut(out) ? 0 : 1;
}

int copyInput() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // A pipe whose writer has gone reports ERROR_BROKEN_PIPE: the end.
    if (!ReadFile(in, buf, sizeof buf, &n, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE ? 0 : 1;
    if (n == 0) return 0;
    if (!writeOut(std::string_view(buf, n))) return 1;
  }
}

// The arguments as vellum's main would get them: startProgram reads the wide
// command line itself, the narrow copies are only its fallback.
std::vector<std::string> startUp(int argc, wchar_t** argv) {
  std::vector<std::string> narrow;
  for (int i = 0; i < argc; ++i) narrow.push_back(utf8(argv[i]));
  std::vector<char*> pointers;
  for (auto& a : narrow) pointers.push_back(a.data());
  return platform::startProgram(argc, pointers.data());
}

int echoStartupArguments(int argc, wchar_t** argv) {
  const std::vector<std::string> args = startUp(argc, argv);
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::fwrite(args[i].data(), 1, args[i].size(), stdout);
    std::fputc('\0', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int copyInputThroughTheRuntime(int argc, wchar_t** argv) {
  startUp(argc, argv);
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
    if (std::fwrite(buf, 1, n, stdout) != n) return 1;
  }
  return std::ferror(stdin) == 0 && std::fflush(stdout) == 0 ? 0 : 1;
}

int writeZeros(unsigned long long n) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  static const char zeros[65536] = {};
  while (n > 0) {
    const DWORD chunk = static_cast<DWORD>(n < sizeof zeros ? n : sizeof zeros);
    DWORD written = 0;
    if (!WriteFile(out, zeros, chunk, &written, nullptr)) return 1;
    n -= written;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view mode = argc > 1 ? argv[1] : L"";
  if (mode == L"args") return echoArguments(argc, argv);
  if (mode == L"cat") return copyInput();
  if (mode == L"startup") return echoStartupArguments(argc, argv);
  if (mode == L"startup-cat") return copyInputThroughTheRuntime(argc, argv);
  if (mode == L"exit" && argc == 3) ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10)));
  if (mode == L"sleep" && argc == 3) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) * 1000);
    return 0;
  }
  if (mode == L"zeros" && argc == 3) return writeZeros(std::wcstoull(argv[2], nullptr, 10));
  return 2;
}
