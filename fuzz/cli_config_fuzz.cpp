// The configuration file's reader on arbitrary bytes. Whatever it accepts
// must survive the writer: the written bytes read back as the same record and
// are written again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/config.h"

namespace {

bool same(const cli::cliConfig& a, const cli::cliConfig& b) {
  return a.Server == b.Server && a.Token == b.Token && a.Handle == b.Handle && a.IdentityKeyPath == b.IdentityKeyPath &&
         a.IdentityPub == b.IdentityPub;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cfg = cli::decodeConfig(input);
  if (!cfg) return 0;
  const std::string text = cli::encodeConfig(*cfg);
  auto again = cli::decodeConfig(text);
  if (!again || !same(*again, *cfg) || cli::encodeConfig(*again) != text) std::abort();
  return 0;
}
