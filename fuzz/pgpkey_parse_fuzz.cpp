// Feeds arbitrary bytes to the OpenPGP key reader, the export scanner and the
// signature check. pgpkey sends RNP's own diagnostics to the null device, and
// a sanitizer report raised inside RNP would go there too: run with
// ASAN_OPTIONS=log_path=<dir>/asan to keep it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pgpkey/pgpkey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& info : pgpkey::ParseAll(text, 21)) {
    (void)pgpkey::CheckPolicy(info);
    (void)info.VerifySignature(text, text);
  }
  if (auto info = pgpkey::Parse(text)) {
    (void)pgpkey::FormatFingerprint(info->Fingerprint);
    (void)info->VerifySignature("message", text);
  }
  return 0;
}
