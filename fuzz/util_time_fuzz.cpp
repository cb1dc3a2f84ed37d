// RFC 3339 reading and writing. Whatever parses must format (its year lies in
// 0000..9999 in its own offset) and parse back to the same instant and offset;
// the formatted text is the fixed point of the trip. The input's first 14
// bytes, read as an instant and an offset, take the trip the other way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/time.h"

namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirst = -62167219200;
constexpr std::int64_t kLast = 253402300799;
// The parser's offsets: whole minutes up to ±23:59.
constexpr std::int32_t kMaxOffsetMinutes = 23 * 60 + 59;

void parseFormatParse(std::string_view input) {
  auto t = util::parseRFC3339(input);
  if (!t) return;
  auto text = util::formatRFC3339(*t);
  if (!text) std::abort();
  auto again = util::parseRFC3339(*text);
  if (!again || !(*again == *t)) std::abort();
  auto textAgain = util::formatRFC3339(*again);
  if (!textAgain || *textAgain != *text) std::abort();
  (void)util::formatRFC3339Seconds(t->utc());
  (void)util::formatDate(*t);
}

void formatParse(const std::uint8_t* data, std::size_t size) {
  if (size < 14) return;
  std::uint64_t raw = 0;
  std::uint32_t rawNanos = 0;
  std::uint16_t rawOffset = 0;
  std::memcpy(&raw, data, 8);
  std::memcpy(&rawNanos, data + 8, 4);
  std::memcpy(&rawOffset, data + 12, 2);
  const std::int64_t sec = kFirst + static_cast<std::int64_t>(raw % static_cast<std::uint64_t>(kLast - kFirst + 1));
  const auto nanos = static_cast<std::int32_t>(rawNanos % 1000000000);
  const std::int32_t offsetMinutes = rawOffset % (2 * kMaxOffsetMinutes + 1) - kMaxOffsetMinutes;
  const util::Time t = util::Time::fromUnix(sec, nanos, offsetMinutes * 60);
  auto text = util::formatRFC3339(t);
  // The year is checked in the time's own offset, which may push it out of range.
  if (!text) {
    const int year = t.civil().year;
    if (year >= 0 && year <= 9999) std::abort();
    return;
  }
  auto back = util::parseRFC3339(*text);
  if (!back || !(*back == t)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parseFormatParse(std::string_view(reinterpret_cast<const char*>(data), size));
  formatParse(data, size);
  return 0;
}
