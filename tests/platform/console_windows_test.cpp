// Secrets from the console on Windows: standard input that is not a console
// is refused with the system's reason, marked as no terminal, and left unread.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"
#include "util/temp_dir.h"  // tests/util: a temporary directory per test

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

}  // namespace
