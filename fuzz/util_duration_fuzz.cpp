// Durations: whatever parses must format and parse back to the same value,
// and the formatted text is the fixed point of the trip. The input's first
// eight bytes, read as a count of nanoseconds, take the trip the other way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto d = util::parseDuration(input)) {
    const std::string text = util::formatDuration(*d);
    auto again = util::parseDuration(text);
    if (!again || *again != *d || util::formatDuration(*again) != text) std::abort();
  }
  if (size >= 8) {
    std::int64_t n = 0;
    std::memcpy(&n, data, 8);
    const util::Duration d(n);
    auto back = util::parseDuration(util::formatDuration(d));
    if (!back || *back != d) std::abort();
  }
  return 0;
}
