#pragma once
// What the commands that change the user's keyset (publish, publish-gpg,
// revoke, refresh) share: the gate they pass before anything else, and small
// pure rules kept apart so that they can be tested without a service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/apiclient.h"
#include "cli/config.h"
#include "keyset/keyset.h"
#include "platform/lock.h"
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
// requireAuth, then takeWriteTurn, then identitySigner, each error
// unchanged: a passphrase prompt for the identity key comes before the
// command reads or fetches anything.
util::Result<SigningContext> requireAuthAndIdentity();

// Write commands on one machine take turns, so that two of them never build
// on the same current keyset (the service would refuse the second with 409).
// How long one waits for the other: enough for a passphrase typed or an agent
// confirmation given in the other command.
inline constexpr std::chrono::minutes kWriteLockWait{5};
// The lock file beside the configuration file.
inline constexpr std::string_view kWriteLockName = "write.lock";

// Locks `path`. When another process holds it, calls `onWait` once and waits
// up to `wait`; then fails with "another vellum command still holds PATH
// after DUR — let it finish (or end it), then run this command again". Other
// errors of the lock come back unchanged.
util::Result<platform::FileLock> acquireWriteLock(const std::string& path, std::chrono::milliseconds wait,
                                                  const std::function<void()>& onWait);
// The write lock of this configuration directory, with kWriteLockWait and
// "waiting for another vellum command …" on standard error while it waits;
// held until the process ends. Taking it again is a no-op.
util::Status takeWriteTurn();

// Once the service took a keyset this machine signed: this machine's trust
// store remembers it as verified for its handle, so that the user's own
// verify after a rotation made here does not report a changed identity key.
// Other readers still see the change. A failure is a warning on standard
// error: the keyset is published either way.
void rememberPublished(const apiclient::Client& client, const keyset::Keyset& ks, const keyset::Signed& signedKeyset);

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

// Whether `text` (a file given as a public key) is a private key file: it
// begins with a "-----BEGIN … PRIVATE KEY-----" line (OpenSSH, PEM, PKCS #8)
// or is a PuTTY key file.
bool looksLikePrivateKey(std::string_view text);

// The public key text of the challenge request for the trimmed .pub text
// `keyText` that parsed as `parsed`: the text itself when it is one key line
// that begins with the key type; otherwise (options in front of the key,
// comment lines, several lines) the parsed key and its comment, so that no
// option reaches the service.
std::string challengeText(std::string_view keyText, const sshkey::AuthorizedKey& parsed);

// `d` rounded to the nearest whole hour, halves away from zero; saturates at
// the ends of the Duration range.
util::Duration roundToHour(util::Duration d);

// The shortened log entry hash of the success lines: its first 16 characters
// (code points), or the whole hash when it is shorter. Not yet made safe for a
// terminal.
std::string shortEntryHash(std::string_view entryHash);

}  // namespace cli
