// The service's answer decoders on arbitrary bytes. The first byte picks the
// decoder, the rest is the answer body; what the client does next with a
// decoded answer follows (the log entries' hashes, the checkpoint body; the
// keyset payload's base64 is decoded with its answer, into its memory when
// read in place). The keyset and log answers are read in place too, as the
// client reads them, and the log answer flat, which must give exactly its
// records. Every body is read as an error
// answer too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apiclient/decode.h"
#include "translog/translog.h"

namespace ad = apiclient::detail;

namespace {

// The body as the client holds an answer: with room past its end.
std::string withPadding(std::string_view body) {
  std::string s;
  s.reserve(body.size() + ad::kAnswerPadding);
  s.assign(body);
  return s;
}

// Read in place or from a copy, an answer must decode the same.
template <class T>
std::string outcome(const util::Result<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: (void)ad::decodeDeviceCode(body); break;
    case 1: (void)ad::decodeDeviceToken(body); break;
    case 2: (void)ad::decodeAccount(body); break;
    case 3: (void)ad::decodeChallenge(body); break;
    case 4: (void)ad::decodePublish(body); break;
    case 5: {
      const auto copied = ad::decodeKeyset(body);
      // Read in place, the payload takes over the answer's memory; a failed
      // reading leaves the answer as it came.
      std::string answer = withPadding(body);
      const auto inPlace = ad::decodeKeyset(answer);
      if (outcome(copied) != outcome(inPlace)) __builtin_trap();
      if (!inPlace && answer != body) __builtin_trap();
      if (copied && (outcome(copied->Payload) != outcome(inPlace->Payload) ||
                     copied->Payload.value_or("") != inPlace->Payload.value_or("") ||
                     copied->Signature != inPlace->Signature || copied->Sequence != inPlace->Sequence)) {
        __builtin_trap();
      }
    } break;
    case 6: (void)ad::decodeProfile(body); break;
    case 7:
      if (auto cp = ad::decodeCheckpoint(body)) (void)translog::ParseCheckpoint(cp->Body);
      break;
    case 8: {
      const auto log = ad::decodeLog(body);
      if (log) {
        for (const auto& entry : *log) (void)entry.ComputeHash();
      }
      const auto inPlace = ad::decodeLog(withPadding(body));
      if (outcome(log) != outcome(inPlace) || (log && log->size() != inPlace->size())) __builtin_trap();
      // The flat list, whether read where the answer lies or through the
      // parser, holds exactly the records.
      for (const bool padded : {true, false}) {
        const auto flat =
            ad::decodeLogFlat(std::make_shared<const std::string>(padded ? withPadding(body) : std::string(body)));
        if (outcome(flat) != outcome(log) || (flat && flat->Entries() != *log)) __builtin_trap();
        if (flat) (void)translog::FirstFailingHash(*flat);
      }
    } break;
  }
  (void)ad::errorMember(body);
  return 0;
}
