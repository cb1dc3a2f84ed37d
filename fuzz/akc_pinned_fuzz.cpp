// The pinned keys file on arbitrary bytes. Whatever parses must come back as
// the same map when written out again, one "<handle> <key>" line per key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "akc/akc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto pins = akc::ParsePinned(input);
  if (!pins) return 0;
  std::string text;
  for (const auto& [handle, keys] : *pins) {
    if (keys.empty()) std::abort();
    for (const auto& key : keys) text += handle + " " + key.authorizedKey() + "\n";
  }
  auto again = akc::ParsePinned(text);
  if (!again || *again != *pins) std::abort();
  return 0;
}
