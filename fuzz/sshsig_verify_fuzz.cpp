// sshsig::Verify and dearmor on arbitrary bytes: as armored text, and as a
// blob armored here so that the blob decoder sees the bytes directly. Nothing
// may crash; a dearmored blob must survive armor and dearmor unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sshsig/sshsig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)sshsig::Verify(input, "message", "vellum-keyset");
  if (auto blob = sshsig::dearmor(input)) {
    auto again = sshsig::dearmor(sshsig::armor(*blob));
    if (!again || *again != *blob) std::abort();
  }
  (void)sshsig::Verify(sshsig::armor(input), "message", "vellum-keyset");
  return 0;
}
