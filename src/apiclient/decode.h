#pragma once
// Reading the service's JSON answers into the client's records. Lenient:
// members that match no field are ignored, absent or null members leave the
// field empty, and a member of the wrong JSON type fails the whole decode.
// Keys are matched exactly; when a key repeats, the last value wins.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/apiclient.h"
#include "translog/translog.h"
#include "util/error.h"

namespace apiclient::detail {

// The device-token answer and the account answer have no record of their own.
struct DeviceTokenAnswer {
  std::string Status;
  std::string Token;
};
struct AccountAnswer {
  std::string Handle;
};
struct KeysetAnswer {
  // payload_b64 decoded straight from the answer; a decoding failure is the
  // caller's to report, after everything else in the answer has been read.
  util::Result<std::string> Payload = std::string();
  std::string Signature;
  std::uint64_t Sequence = 0;
};

// Spare capacity past an answer's end that lets the decoders below read it
// where it is rather than copy it first (the JSON parser reads ahead).
inline constexpr std::size_t kAnswerPadding = 64;

util::Result<DeviceCodeResp> decodeDeviceCode(std::string_view body);
util::Result<DeviceTokenAnswer> decodeDeviceToken(std::string_view body);
util::Result<AccountAnswer> decodeAccount(std::string_view body);
util::Result<ChallengeResp> decodeChallenge(std::string_view body);
util::Result<PublishResp> decodePublish(std::string_view body);
util::Result<KeysetAnswer> decodeKeyset(std::string_view body);
// Read in place with kAnswerPadding spare; once the whole answer has been
// read, the payload is decoded into its memory, which `body` then no longer
// holds.
util::Result<KeysetAnswer> decodeKeyset(std::string& body);
util::Result<Profile> decodeProfile(std::string_view body);
util::Result<CheckpointResp> decodeCheckpoint(std::string_view body);
// A JSON array of entries; null gives an empty list.
util::Result<std::vector<translog::Entry>> decodeLog(std::string_view body);
util::Result<std::vector<translog::Entry>> decodeLog(const std::string& body);  // in place with kAnswerPadding spare
// The same list, read by the same rules into the same values or the same
// error, held flat (translog::Log): the entries' texts view the answer, which
// the log keeps, or where an answer is not in the service's plain layout, the
// parser's unescaped copies of them, which it keeps instead. Read in place
// when the body has kAnswerPadding spare.
util::Result<translog::Log> decodeLogFlat(std::shared_ptr<const std::string> body);

// The "error" member of an error answer, when the body is a JSON object whose
// "error" member is a non-empty string.
std::optional<std::string> errorMember(std::string_view body);

}  // namespace apiclient::detail
