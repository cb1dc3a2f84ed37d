// keyset::Parse on arbitrary bytes must never crash, whatever it accepts must
// survive a trip through the payload writer unchanged, and reading the bytes
// in place (with room past their end) must come to the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keyset/keyset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto ks = keyset::Parse(input);
  std::string padded;
  padded.reserve(size + keyset::kParsePadding);
  padded.assign(input);
  const auto inPlace = keyset::ParseInPlace(padded);
  if (ks.has_value() != inPlace.has_value()) std::abort();
  if (!ks) {
    if (ks.error().text() != inPlace.error().text()) std::abort();
    return 0;
  }
  if (!(*inPlace == *ks)) std::abort();
  auto payload = keyset::Marshal(*ks);
  if (!payload) std::abort();
  auto again = keyset::Parse(*payload);
  if (!again || !(*again == *ks)) std::abort();
  return 0;
}
