// Secrets from the console on Windows: standard input that is not a console
// gives way to the console itself when standard error is on it; without one
// it is refused with the system's reason, marked as no terminal, and left
// unread. Ctrl+C and Ctrl+Break at the prompt put the console's mode and its
// output code page back before the program ends.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/startup.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"
#include "support/temp_dir.h"

namespace {

// Makes `h` this process's standard input until destroyed.
class StdinSwap {
 public:
  explicit StdinSwap(HANDLE h) : saved_(GetStdHandle(STD_INPUT_HANDLE)) { SetStdHandle(STD_INPUT_HANDLE, h); }
  ~StdinSwap() { SetStdHandle(STD_INPUT_HANDLE, saved_); }
  StdinSwap(const StdinSwap&) = delete;
  StdinSwap& operator=(const StdinSwap&) = delete;

 private:
  HANDLE saved_;
};

std::string readRest(HANDLE h) {
  std::string out;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

TEST(ConsoleWindows, NotAConsole) {
  const std::string typed = "s3cret phrase\r\n";
  const std::string invalid = platform::systemErrorText(ERROR_INVALID_HANDLE);

  HANDLE pipeRead = nullptr;
  HANDLE pipeWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&pipeRead, &pipeWrite, nullptr, 0));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(pipeWrite, typed.data(), static_cast<DWORD>(typed.size()), &n, nullptr));
  CloseHandle(pipeWrite);

  testutil::TempDir dir;
  const std::wstring filePath = platform::widen(dir / "stdin.txt");
  const HANDLE file = CreateFileW(filePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteFile(file, typed.data(), static_cast<DWORD>(typed.size()), &n, nullptr));
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);

  const HANDLE null =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(null, INVALID_HANDLE_VALUE);

  struct Case {
    const char* name;
    HANDLE in;
    bool holdsInput;  // what was typed must still be there afterwards
  };
  const Case cases[] = {
      {"pipe", pipeRead, true},
      {"file", file, true},
      {"null device", null, false},
      {"none", nullptr, false},
      {"invalid", INVALID_HANDLE_VALUE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stale error code must not become the message.
    SetLastError(ERROR_SUCCESS);
    util::Result<std::string> line = util::fail("not called");
    {
      StdinSwap swap(c.in);
      line = platform::readLineNoEcho();
    }
    ASSERT_FALSE(line) << *line;
    EXPECT_EQ(line.error().text(), invalid);
    // So that the caller says there is no one to ask, not that the passphrase was wrong.
    EXPECT_NE(line.error().find<platform::NotATerminal>(), nullptr);
    if (c.holdsInput) {
      EXPECT_EQ(readRest(c.in), typed);
    }
  }
  CloseHandle(pipeRead);
  CloseHandle(file);
  CloseHandle(null);
}

// The tests below need a console, which a test binary started by CTest
// under Wine has none of; tests/e2e/console_wine_test.cpp runs them on a
// pseudo-terminal, which Wine makes the console of the program.

// CONIN$ and CONOUT$ of this process's console, or invalid handles without one.
struct Console {
  HANDLE in = INVALID_HANDLE_VALUE;
  HANDLE out = INVALID_HANDLE_VALUE;
  Console() {
    in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
    out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
  }
  ~Console() {
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  bool present() const {
    DWORD mode = 0;
    return GetConsoleMode(in, &mode) != 0 && GetConsoleMode(out, &mode) != 0;
  }
  DWORD inputMode() const {
    DWORD mode = 0;
    GetConsoleMode(in, &mode);
    return mode;
  }
  DWORD pendingInput() const {
    DWORD n = 0;
    GetNumberOfConsoleInputEvents(in, &n);
    return n;
  }
  // Puts key presses into the console's input, as typing them would.
  void type(std::wstring_view text) const {
    std::vector<INPUT_RECORD> records;
    for (const wchar_t c : text) {
      for (const BOOL down : {TRUE, FALSE}) {
        INPUT_RECORD r{};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = down;
        r.Event.KeyEvent.wRepeatCount = 1;
        r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
        r.Event.KeyEvent.uChar.UnicodeChar = c;
        records.push_back(r);
      }
    }
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()), &written));
    ASSERT_EQ(written, records.size());
  }
  // What the screen shows, every line of the buffer.
  std::wstring screen() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(out, &info)) return L"";
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    std::wstring text(cells, L' ');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(out, text.data(), cells, COORD{0, 0}, &read);
    text.resize(read);
    return text;
  }
};

// Makes `h` this process's standard error until destroyed.
class StderrSwap {
 public:
  explicit StderrSwap(HANDLE h) : saved_(GetStdHandle(STD_ERROR_HANDLE)) { SetStdHandle(STD_ERROR_HANDLE, h); }
  ~StderrSwap() { SetStdHandle(STD_ERROR_HANDLE, saved_); }
  StderrSwap(const StderrSwap&) = delete;
  StderrSwap& operator=(const StderrSwap&) = delete;

 private:
  HANDLE saved_;
};

TEST(ConsoleWindowsOnConsole, ReadsTheConsoleWhenStdinIsRedirected) {
  const Console console;
  if (!console.present()) GTEST_SKIP() << "no console";
  const std::string piped = "data for the command\n";

  HANDLE pipeRead = nullptr;
  HANDLE pipeWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&pipeRead, &pipeWrite, nullptr, 0));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(pipeWrite, piped.data(), static_cast<DWORD>(piped.size()), &n, nullptr));
  CloseHandle(pipeWrite);
  const HANDLE null =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(null, INVALID_HANDLE_VALUE);

  struct Case {
    const char* name;
    HANDLE in;
    bool holdsInput;  // what was piped must still be there afterwards
  };
  const Case cases[] = {
      {"pipe", pipeRead, true},
      {"null device", null, false},
      {"none", nullptr, false},
  };
  const DWORD before = console.inputMode();
  ASSERT_NE(before & ENABLE_ECHO_INPUT, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlushConsoleInputBuffer(console.in);
    // Beyond the console's code page, so that only a UTF-16 read keeps it.
    console.type(L"s3cr\u00e9t \u263a phrase\r");
    util::Result<std::string> line = util::fail("not called");
    {
      StdinSwap swapIn(c.in);
      StderrSwap swapErr(console.out);
      line = platform::readLineNoEcho();
    }

    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(*line, "s3cr\xc3\xa9t \xe2\x98\xba phrase");
    EXPECT_EQ(console.inputMode(), before) << "the console's mode restored";
    EXPECT_EQ(console.screen().find(L"phrase"), std::wstring::npos) << "nothing echoed";
    if (c.holdsInput) {
      EXPECT_EQ(readRest(c.in), piped);
    }
  }

  // Standard error elsewhere: the person at the console was not shown the
  // prompt, so the console is not read and the reason is standard input's.
  FlushConsoleInputBuffer(console.in);
  console.type(L"typed\r");
  const DWORD typed = console.pendingInput();
  util::Result<std::string> line = util::fail("not called");
  {
    StdinSwap swapIn(null);
    StderrSwap swapErr(null);
    line = platform::readLineNoEcho();
  }
  ASSERT_FALSE(line) << *line;
  EXPECT_EQ(line.error().text(), platform::systemErrorText(ERROR_INVALID_HANDLE));
  EXPECT_NE(line.error().find<platform::NotATerminal>(), nullptr);
  EXPECT_EQ(console.pendingInput(), typed) << "the console's input left unread";
  EXPECT_EQ(console.inputMode(), before);
  FlushConsoleInputBuffer(console.in);
  CloseHandle(pipeRead);
  CloseHandle(null);
}

constexpr char kChildVariable[] = "VELLUM_CONSOLE_TEST_CHILD";

// Run by the next test as a child process of its own, with standard input
// redirected: the program's start (which switches the console's output to
// UTF-8), then the prompt's read, which only an interrupt ends.
TEST(ConsoleWindowsOnConsole, DISABLED_ChildReadsUntilInterrupted) {
  if (GetEnvironmentVariableW(platform::widen(kChildVariable).c_str(), nullptr, 0) == 0) {
    GTEST_SKIP() << "only as the child of CtrlCRestoresTheConsole";
  }
  char name[] = "platform_test";
  char* argv[] = {name, nullptr};
  platform::startProgram(1, argv);
  (void)platform::readLineNoEcho();
  // Whatever the read returned, the interrupt's handlers end the process;
  // a process that is still here when the parent gives up fails the test.
  Sleep(INFINITE);
}

HANDLE parentSawEvent = nullptr;

// The parent stays alive through the events it sends to the console.
BOOL WINAPI keepParent(DWORD) {
  SetEvent(parentSawEvent);
  return TRUE;
}

TEST(ConsoleWindowsOnConsole, CtrlCRestoresTheConsole) {
  const Console console;
  if (!console.present()) GTEST_SKIP() << "no console";
  const DWORD mode = console.inputMode();
  const UINT codePage = GetConsoleOutputCP();
  // A code page the program's start replaces with UTF-8.
  constexpr UINT kBefore = 850;

  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const std::wstring commandLine =
      L"\"" + std::wstring(self) +
      L"\" --gtest_also_run_disabled_tests --gtest_filter=ConsoleWindowsOnConsole.DISABLED_ChildReadsUntilInterrupted";

  ASSERT_TRUE(SetConsoleOutputCP(kBefore));
  FlushConsoleInputBuffer(console.in);

  // Standard input a pipe that stays open, output on the console.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE pipeRead = nullptr;
  HANDLE pipeWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&pipeRead, &pipeWrite, &inherit, 0));
  SetHandleInformation(pipeWrite, HANDLE_FLAG_INHERIT, 0);
  const HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = pipeRead;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = commandLine;
  SetEnvironmentVariableW(platform::widen(kChildVariable).c_str(), L"1");
  const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(platform::widen(kChildVariable).c_str(), nullptr);
  CloseHandle(pipeRead);
  CloseHandle(out);
  ASSERT_TRUE(started) << "CreateProcessW: error " << GetLastError();

  // Once echo is off and the output is UTF-8, the child waits at the prompt.
  bool waiting = false;
  for (int i = 0; i < 6000 && !waiting; ++i) {
    waiting = (console.inputMode() & ENABLE_ECHO_INPUT) == 0 && GetConsoleOutputCP() == CP_UTF8;
    if (!waiting && WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) break;
  }
  EXPECT_TRUE(waiting) << "the child never reached the prompt";

  parentSawEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(SetConsoleCtrlHandler(keepParent, TRUE));
  // Every process of the console gets it, this one too. (Ctrl+Break goes
  // through the same handlers, but Wine's GenerateConsoleCtrlEvent does not
  // send it.)
  EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << "error " << GetLastError();
  const DWORD ended = WaitForSingleObject(pi.hProcess, 60000);
  EXPECT_EQ(ended, WAIT_OBJECT_0) << "the child outlived the interrupt";
  if (ended != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  // Only then may this process's handler go, or the event could still
  // reach the default one.
  EXPECT_EQ(WaitForSingleObject(parentSawEvent, 60000), WAIT_OBJECT_0);
  SetConsoleCtrlHandler(keepParent, FALSE);
  CloseHandle(parentSawEvent);

  EXPECT_EQ(console.inputMode(), mode) << "echo and the console's mode put back";
  EXPECT_EQ(GetConsoleOutputCP(), kBefore) << "the output code page put back";
  CloseHandle(pipeWrite);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  SetConsoleOutputCP(codePage);
}

}  // namespace
