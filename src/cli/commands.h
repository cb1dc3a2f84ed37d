#pragma once
// The commands, one function each, and the operations they share.

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/apiclient.h"
#include "keyset/keyset.h"
#include "pgpkey/pgpkey.h"
#include "util/error.h"
#include "verify/verify.h"

namespace cli {

using Args = std::vector<std::string>;

// How a command that did its work ends, for a script to read: status 0, or
// watch --once's 3 when the keyset changed. The dispatcher makes it the exit
// status.
enum class Exit : int { ok = 0, changed = 3 };

util::Status cmdLogin(const Args& args);
util::Status cmdInit(const Args& args);
util::Status cmdPublish(const Args& args);
util::Status cmdPublishGPG(const Args& args);
util::Status cmdRevoke(const Args& args);
util::Status cmdRefresh(const Args& args);
util::Status cmdLs(const Args& args);
util::Status cmdVerify(const Args& args);
util::Status cmdGPG(const Args& args);
util::Status cmdSync(const Args& args);
util::Result<Exit> cmdWatch(const Args& args);

// A handle as people type it: one leading "@" dropped, as the program
// prints handles with it.
std::string handleArg(std::string_view typed);

// The help text of the reading commands' --server flag.
inline constexpr const char* kServerFlagHelp = "read from this directory service (no configuration or sign-in needed)";

// A failure to fetch `handle`'s keyset; a 404 for a handle that no account
// can have gets a hint with the handle's rule.
util::Error explainMissing(util::Error error, const std::string& handle);

// A new unsigned keyset: issued now (UTC, whole seconds), valid 168 hours.
keyset::Keyset newKeyset(const std::string& handle, const std::string& identityKey, std::uint64_t sequence,
                         std::vector<keyset::Key> keys, std::vector<keyset::PGPKey> pgpKeys,
                         std::vector<keyset::Revocation> revoked);

// The user's current keyset, parsed and validated but not signature-checked;
// none when the service answers 404.
util::Result<std::optional<keyset::Keyset>> currentKeyset(apiclient::Client& client, const std::string& handle);

struct ReadOptions {
  // Lets a changed identity key through once, without a pinned file.
  bool acceptNewIdentity = false;
  // See verify::Request::beforeLog.
  std::function<void(const keyset::Keyset&)> beforeLog;
};

// The read path as a command runs it: the pinned identity keys file at
// `pinnedPath` (empty: trust on first use), the trust store and the
// checkpoint keys pinned by hand beside the configuration file, the clock.
// Where the panel goes and what a failed line means is the command's; an
// error here is one of finding the configuration directory.
util::Result<verify::Outcome> verifyHandle(apiclient::Client& client, const std::string& handle,
                                           const std::string& pinnedPath, const ReadOptions& options = {});

// The outcome's warnings on standard error, as "warning: …" lines.
void printWarnings(const verify::Outcome& outcome);

// What pgpkey::ParseEach says of each of a keyset's OpenPGP keys, in order.
using PGPKeysRead = std::vector<util::Result<pgpkey::Info>>;

// Reads every OpenPGP key of the keyset on another thread (reading prints
// nothing); the future waits for it.
std::future<PGPKeysRead> readPGPKeysLater(const keyset::Keyset& ks);

void printKeysetTable(const keyset::Keyset& ks);
// With the keyset's OpenPGP keys being read already (readPGPKeysLater).
void printKeysetTable(const keyset::Keyset& ks, std::future<PGPKeysRead> pgpKeys);
std::string keyTypeShort(const std::string& publicKey);

}  // namespace cli
