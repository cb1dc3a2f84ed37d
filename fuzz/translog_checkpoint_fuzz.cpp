// translog::ParseCheckpoint on arbitrary bytes. The reader is lenient (white
// space around the text, fields in any order), so the input need not come
// back byte for byte; but every record it accepts must marshal, parse back to
// the same record, and marshal to the same five lines again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "translog/translog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cp = translog::ParseCheckpoint(input);
  if (!cp) return 0;
  const std::string text = cp->Marshal();
  auto again = translog::ParseCheckpoint(text);
  if (!again || !(*again == *cp) || again->Marshal() != text) std::abort();
  return 0;
}
