// UTF-8 to and from UTF-16 for the wide Windows functions, long paths in the
// form they take, and the system's error texts.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/system_error.h"
#include "platform/wide_windows.h"

namespace {

TEST(WideWindows, Conversions) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring utf16;
    std::string back;  // narrow(utf16)
  };
  const Case cases[] = {
      {"empty", "", L"", ""},
      {"ASCII", "plain text", L"plain text", "plain text"},
      {"two and three bytes", "Zo\xc3\xab \xe6\x97\xa5", L"Zo\u00eb \u65e5", "Zo\xc3\xab \xe6\x97\xa5"},
      {"outside the BMP: a surrogate pair", "\xf0\x9f\x98\x80", L"\xd83d\xde00", "\xf0\x9f\x98\x80"},
      {"NUL inside", std::string("a\0b", 3), std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
      {"invalid byte",
       "a\xff"
       "b",
       L"a\ufffdb",
       "a\xef\xbf\xbd"
       "b"},
      {"cut-off sequence", "\xe6\x97", L"\ufffd", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(platform::widen(c.utf8) == c.utf16);
    EXPECT_EQ(platform::narrow(c.utf16), c.back);
  }
  // An unpaired surrogate cannot be written in UTF-8.
  EXPECT_EQ(platform::narrow(std::wstring(L"x\xd800y")), "x\xef\xbf\xbdy");
}

// Long paths get the "\\?\" form, normalised as Windows reads the short
// form; short ones are only widened.
TEST(WideWindows, WidenPath) {
  const std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
  const std::wstring wa(100, L'a'), wb(100, L'b'), wc(100, L'c');
  wchar_t cwd[32768];
  const DWORD n = GetCurrentDirectoryW(32768, cwd);
  ASSERT_GT(n, 3u);
  std::wstring here(cwd, n);
  if (here.back() != L'\\') here += L'\\';
  ASSERT_EQ(here[1], L':') << "the test needs a drive as its current directory";
  // Under the limit in UTF-16 units, though not in UTF-8 bytes.
  std::string wideLetters;
  std::wstring wideLettersW;
  for (int i = 0; i < 200; ++i) {
    wideLetters += "\xd0\xb6";  // U+0436
    wideLettersW += L'\u0436';
  }
  const std::string justShort(platform::kLongPathFrom - 4, 'x');  // "C:\" and the last letter
  const struct {
    const char* name;
    std::string in;
    std::wstring want;
  } cases[] = {
      {"short", "C:\\a\\b", L"C:\\a\\b"},
      {"short, kept as written", "C:/a/./b/../c", L"C:/a/./b/../c"},
      {"short relative", "dir\\file", L"dir\\file"},
      {"short UNC", "\\\\server\\share\\x", L"\\\\server\\share\\x"},
      {"one below the limit", "C:\\" + justShort, L"C:\\" + std::wstring(justShort.begin(), justShort.end())},
      {"at the limit", "C:\\" + justShort + "y",
       L"\\\\?\\C:\\" + std::wstring(justShort.begin(), justShort.end()) + L"y"},
      {"two-byte letters", "C:\\" + wideLetters, L"C:\\" + wideLettersW},
      {"drive", "C:\\" + a + "\\" + b + "\\" + c, L"\\\\?\\C:\\" + wa + L"\\" + wb + L"\\" + wc},
      {"trailing separator", "C:\\" + a + "\\" + b + "\\" + c + "\\",
       L"\\\\?\\C:\\" + wa + L"\\" + wb + L"\\" + wc + L"\\"},
      {"slashes, dots and a lower-case drive", "d:/" + a + "/./" + b + "/../" + c + "//x",
       L"\\\\?\\d:\\" + wa + L"\\" + wc + L"\\x"},
      {"above the root", "C:\\..\\..\\" + a + "\\" + b + "\\" + c, L"\\\\?\\C:\\" + wa + L"\\" + wb + L"\\" + wc},
      {"UNC", "\\\\server\\share\\" + a + "\\" + b + "\\" + c,
       L"\\\\?\\UNC\\server\\share\\" + wa + L"\\" + wb + L"\\" + wc},
      {"UNC with slashes and dots", "//server/share/" + a + "/../" + b + "/" + c + "/.",
       L"\\\\?\\UNC\\server\\share\\" + wb + L"\\" + wc},
      {"relative", a + "\\" + b + "\\..\\" + c, L"\\\\?\\" + here + wa + L"\\" + wc},
      {"long form already", "\\\\?\\C:\\" + a + "/./" + b + "\\" + c, L"\\\\?\\C:\\" + wa + L"/./" + wb + L"\\" + wc},
      {"device form", "\\\\.\\pipe\\" + a + b + c, L"\\\\.\\pipe\\" + wa + wb + wc},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(platform::widenPath(tc.in) == tc.want) << platform::narrow(platform::widenPath(tc.in));
  }
}

TEST(SystemErrorWindows, TextsReadLikeTheOthers) {
  for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE,
                           ERROR_BROKEN_PIPE, ERROR_BAD_EXE_FORMAT}) {
    const std::string text = platform::systemErrorText(code);
    SCOPED_TRACE(code);
    ASSERT_FALSE(text.empty());
    EXPECT_FALSE(text[0] >= 'A' && text[0] <= 'Z') << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_NE(text.back(), ' ') << text;
  }
  EXPECT_EQ(platform::systemErrorText(0xE0001234ul), "Windows error 3758101044");
}

}  // namespace
