#pragma once
// What the commands that change the user's keyset (publish, publish-gpg,
// revoke, refresh) share: the gate they pass before anything else, and small
// pure rules kept apart so that they can be tested without a service.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/apiclient.h"
#include "cli/config.h"
#include "keyset/keyset.h"
#include "sshkey/sshkey.h"
#include "util/duration.h"
#include "util/error.h"
#include "util/time.h"

namespace cli {

struct SigningContext {
  cliConfig cfg;
  apiclient::Client client;
  std::unique_ptr<sshkey::Signer> identity;
};
// requireAuth, then identitySigner, each error unchanged: a passphrase prompt
// for the identity key comes before the command reads or fetches anything.
util::Result<SigningContext> requireAuthAndIdentity();

// What a new keyset starts from: the current keyset's three lists unchanged,
// in order, and its sequence plus one; sequence 1 and empty lists when the
// user has no keyset yet.
struct CarriedOver {
  std::uint64_t Sequence = 1;
  std::vector<keyset::Key> Keys;
  std::vector<keyset::PGPKey> PGPKeys;
  std::vector<keyset::Revocation> Revoked;
};
CarriedOver carryOver(const std::optional<keyset::Keyset>& current);

// The label a key file gets when neither --label nor the key comment gives
// one: the last element of the path, whether it is written with "/" or "\",
// after any drive ("C:") or UNC volume ("\\host\share") prefix and trailing
// separators are removed, with one final ".pub" (case-sensitive) cut off.
std::string labelFromPath(std::string_view path);

// `d` rounded to the nearest whole hour, halves away from zero; saturates at
// the ends of the Duration range.
util::Duration roundToHour(util::Duration d);

// The shortened log entry hash of the success lines: its first 16 characters
// (code points), or the whole hash when it is shorter. Not yet made safe for a
// terminal.
std::string shortEntryHash(std::string_view entryHash);

}  // namespace cli
