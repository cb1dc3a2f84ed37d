// pipe-echo NAME COUNT: serves the named pipe NAME from a process of its own,
// for the tests of who serves a pipe (tests/platform). Each of COUNT clients
// in turn gets back every byte it writes, until it hangs up; then the
// program exits 0. Prints "listening" once the pipe exists.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

HANDLE newInstance(const wchar_t* name, DWORD flags) {
  return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | flags, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
}

void echo(HANDLE pipe) {
  char buf[16384];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    for (DWORD done = 0; done < n;) {
      DWORD w = 0;
      if (!WriteFile(pipe, buf + done, n - done, &w, nullptr)) return;
      done += w;
    }
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: pipe-echo NAME COUNT\n", stderr);
    return 2;
  }
  const wchar_t* name = argv[1];
  const unsigned long count = std::wcstoul(argv[2], nullptr, 10);
  HANDLE pipe = newInstance(name, FILE_FLAG_FIRST_PIPE_INSTANCE);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "listening\n", 10, &written, nullptr);
  for (unsigned long served = 0; served < count; ++served) {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
    echo(pipe);
    // The next instance before this one goes, so that the name never
    // disappears under the next client.
    const HANDLE next = served + 1 < count ? newInstance(name, 0) : INVALID_HANDLE_VALUE;
    FlushFileBuffers(pipe);
    CloseHandle(pipe);
    pipe = next;
  }
  return 0;
}
