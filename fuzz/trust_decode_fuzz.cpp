// The trust store's file on arbitrary bytes (a damaged or hand-edited
// file). Whatever decodes must encode to text that decodes to the same
// record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trust/trust.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto record = trust::Decode(input);
  if (!record) return 0;
  auto again = trust::Decode(trust::Encode(*record));
  if (!again || *again != *record) std::abort();
  return 0;
}
