// keyset::Parse on arbitrary bytes must never crash, and whatever it accepts
// must survive a trip through the payload writer unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keyset/keyset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto ks = keyset::Parse(input);
  if (!ks) return 0;
  auto payload = keyset::Marshal(*ks);
  if (!payload) std::abort();
  auto again = keyset::Parse(*payload);
  if (!again || !(*again == *ks)) std::abort();
  return 0;
}
