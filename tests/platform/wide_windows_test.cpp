// UTF-8 to and from UTF-16 for the wide Windows functions, and the system's
// error texts.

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
