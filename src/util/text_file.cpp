#include "util/text_file.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

namespace util {
namespace {

constexpr std::string_view kUTF8Mark = "\xEF\xBB\xBF";

bool isASCIIText(char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; }

// UTF-16 without a mark, recognised by its first few code units: each an
// ASCII character, its high byte NUL (after it in little-endian order,
// before it in big-endian order). Text in UTF-8 never holds a NUL byte.
bool looksLikeUTF16(std::string_view bytes) {
  constexpr std::size_t kUnitsLooked = 8;
  const std::size_t units = std::min(bytes.size() / 2, kUnitsLooked);
  if (units == 0) return false;
  bool little = true, big = true;
  for (std::size_t i = 0; i < units; ++i) {
    const char first = bytes[2 * i], second = bytes[2 * i + 1];
    little = little && isASCIIText(first) && second == '\0';
    big = big && first == '\0' && isASCIIText(second);
  }
  return little || big;
}

}  // namespace

Result<std::string_view> handWrittenText(std::string_view bytes, std::string_view name) {
  if (bytes.starts_with(kUTF8Mark)) return bytes.substr(kUTF8Mark.size());
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") || looksLikeUTF16(bytes)) {
    return fail(fmt::format("{} is UTF-16; save it as UTF-8", name));
  }
  return bytes;
}

}  // namespace util
