#include <windows.h>

#include <string>

#include "platform/system_error.h"
#include "platform/wide_windows.h"

namespace platform {

std::string systemErrorText(unsigned long code) {
  constexpr DWORD kFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // A Windows installed in another language may carry no English messages:
  // its own words beat a bare number.
  if (n == 0) n = FormatMessageW(kFlags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string s;
  if (n != 0 && buf != nullptr) s = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  // Messages end in ".\r\n"; ours end without a full stop.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  if (s.empty()) return "Windows error " + std::to_string(code);
  if (s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace platform
