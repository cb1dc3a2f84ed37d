/*
 * Converts text in both directions with two calls each: the first, given no buffer, returns the
 * length needed, and the second fills a string of that size.
 */
#include <windows.h>

#include <climits>

#include "platform/wide_windows.h"

namespace platform {

std::wstring widen(std::string_view utf8) {
  // The API counts in int and rejects a length of zero, so empty input and input too long to count
  // both give an empty string.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int len = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int len = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace platform
