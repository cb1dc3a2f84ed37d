// Strict base64, with and without padding: decoding then encoding gives back
// the accepted text (every text decodes one way only), and encoding then
// decoding gives back the bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/base64.h"

namespace {

void roundTrip(std::string_view input, util::Padding padding) {
  if (auto bytes = util::base64Decode(input, padding)) {
    if (util::base64Encode(*bytes, padding) != input) std::abort();
  }
  auto back = util::base64Decode(util::base64Encode(input, padding), padding);
  if (!back || *back != input) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  roundTrip(input, util::Padding::with);
  roundTrip(input, util::Padding::without);
  return 0;
}
