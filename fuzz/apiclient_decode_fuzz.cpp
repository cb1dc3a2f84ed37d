// The service's answer decoders on arbitrary bytes. The first byte picks the
// decoder, the rest is the answer body; what the client does next with a
// decoded answer follows (the keyset payload's base64, the log entries'
// hashes, the checkpoint body). Every body is read as an error answer too.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apiclient/decode.h"
#include "translog/translog.h"
#include "util/base64.h"

namespace ad = apiclient::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: (void)ad::decodeDeviceCode(body); break;
    case 1: (void)ad::decodeDeviceToken(body); break;
    case 2: (void)ad::decodeAccount(body); break;
    case 3: (void)ad::decodeChallenge(body); break;
    case 4: (void)ad::decodePublish(body); break;
    case 5:
      if (auto ks = ad::decodeKeyset(body)) (void)util::base64Decode(ks->PayloadB64);
      break;
    case 6: (void)ad::decodeProfile(body); break;
    case 7:
      if (auto cp = ad::decodeCheckpoint(body)) (void)translog::ParseCheckpoint(cp->Body);
      break;
    case 8:
      if (auto log = ad::decodeLog(body)) {
        for (const auto& entry : *log) (void)entry.ComputeHash();
      }
      break;
  }
  (void)ad::errorMember(body);
  return 0;
}
