#pragma once
// Test helper: text as Windows tools write it in UTF-16 (Windows PowerShell
// 5's ">" writes little-endian with a byte-order mark).

#include <string>
#include <string_view>

namespace testutil {

enum class Endian { little, big };

// `ascii` in UTF-16 of the given order, after the byte-order mark FF FE or
// FE FF when `mark` is set. Every byte of `ascii` must be below 0x80.
inline std::string utf16(std::string_view ascii, Endian order, bool mark = true) {
  std::string out;
  if (mark) out = order == Endian::little ? "\xFF\xFE" : "\xFE\xFF";
  for (const char c : ascii) {
    if (order == Endian::little) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

inline constexpr std::string_view kUTF8Mark = "\xEF\xBB\xBF";

}  // namespace testutil
