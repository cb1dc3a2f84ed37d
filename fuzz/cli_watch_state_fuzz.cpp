// The watch state file's reader on arbitrary bytes: it never fails, the state
// it gives survives the writer unchanged, and the hash prefix shown in the
// change line is made whatever the stored hash holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/watch_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const cli::watchState state = cli::decodeWatchState(input);
  if (!(cli::decodeWatchState(cli::encodeWatchState(state)) == state)) std::abort();
  (void)cli::hashPrefix(state.Hash);
  (void)cli::hashPrefix(input);
  return 0;
}
