#pragma once
// The commands, one function each, and the operations they share.

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/apiclient.h"
#include "keyset/keyset.h"
#include "pgpkey/pgpkey.h"
#include "util/error.h"

namespace cli {

using Args = std::vector<std::string>;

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
util::Status cmdWatch(const Args& args);

// A new unsigned keyset: issued now (UTC, whole seconds), valid 168 hours.
keyset::Keyset newKeyset(const std::string& handle, const std::string& identityKey, std::uint64_t sequence,
                         std::vector<keyset::Key> keys, std::vector<keyset::PGPKey> pgpKeys,
                         std::vector<keyset::Revocation> revoked);

// The user's current keyset, parsed and validated but not signature-checked;
// none when the service answers 404.
util::Result<std::optional<keyset::Keyset>> currentKeyset(apiclient::Client& client, const std::string& handle);

// One trust panel line: pass/fail and the message, already formatted.
using MarkFn = std::function<void(bool ok, const std::string& message)>;

struct VerifyOptions {
  // Lets a changed identity key through once, without a pinned file.
  bool acceptNewIdentity = false;
  // The trust store's directory and the file of checkpoint keys pinned by
  // hand; empty: "trust" and "service-keys" beside the configuration file.
  std::string trustDir;
  std::string serviceKeysPath;
  // When set and a keyset is returned, receives its envelope as served: the
  // exact bytes that were verified, for a caller that keeps them.
  keyset::Signed* verifiedEnvelope = nullptr;
  // Called with the keyset once it has passed every check made before the
  // log is fetched, so for every keyset returned: a caller starts work there
  // that would otherwise wait for the log and the checkpoint. Failed log
  // lines may still follow.
  std::function<void(const keyset::Keyset&)> beforeLog;
};

// Also checks the keyset and the checkpoint against what was verified before
// from this service (the trust store), and remembers them after a run with
// no failed line.
util::Result<keyset::Keyset> verifyKeyset(apiclient::Client& client, const std::string& handle,
                                          const std::string& pinnedPath, const MarkFn& mark,
                                          const VerifyOptions& options = {});

// What pgpkey::ParseEach says of each of a keyset's OpenPGP keys, in order.
using PGPKeysRead = std::vector<util::Result<pgpkey::Info>>;

// Reads every OpenPGP key of the keyset on another thread (reading prints
// nothing); the future waits for it.
std::future<PGPKeysRead> readPGPKeysLater(const keyset::Keyset& ks);

void printKeysetTable(const keyset::Keyset& ks);
// With the keyset's OpenPGP keys already read.
void printKeysetTable(const keyset::Keyset& ks, const PGPKeysRead& pgpKeys);
std::string keyTypeShort(const std::string& publicKey);

}  // namespace cli
