#pragma once
// The read path: fetch a user's signed keyset from a directory service,
// check it against the pinned identity keys, the clock, the transparency
// log, the service's signed checkpoint and what this reader verified before,
// decide, and remember what passed. `vellum verify`, `gpg`, `sync` and
// vellum-authorized-keys all go through Run.
//
// Every input is explicit: the directory (the libcurl client in production,
// a small fake in tests), the time now, the pins and the memory. Nothing is
// printed here: the panel comes back as findings and the rest as warnings,
// and each program decides where they go and whether a failed line stops it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "akc/akc.h"
#include "apiclient/apiclient.h"
#include "keyset/keyset.h"
#include "sshkey/sshkey.h"
#include "translog/translog.h"
#include "trust/trust.h"
#include "util/error.h"
#include "util/time.h"

namespace verify {

// The four reads of a directory service. Run asks for one at a time, but
// may ask for a large keyset's log on another thread than the rest.
class Directory {
 public:
  virtual ~Directory() = default;
  // The service's one name, as util::normalizeServiceURL gives it: it keys
  // the memory and the checkpoint keys pinned by hand.
  virtual const std::string& Server() const = 0;
  virtual util::Result<apiclient::KeysetResp> GetKeyset(const std::string& handle) = 0;
  virtual util::Result<apiclient::Profile> GetProfile(const std::string& handle) = 0;
  // The user's log, newest first (the API client's GetUserLogFlat).
  virtual util::Result<translog::Log> GetUserLog(const std::string& handle) = 0;
  virtual util::Result<apiclient::CheckpointResp> GetCheckpoint() = 0;
};

// The real directory: requests through the API client.
class ServiceDirectory final : public Directory {
 public:
  explicit ServiceDirectory(apiclient::Client& client) : client_(client) {}
  const std::string& Server() const override { return client_.Base(); }
  util::Result<apiclient::KeysetResp> GetKeyset(const std::string& handle) override;
  util::Result<apiclient::Profile> GetProfile(const std::string& handle) override;
  util::Result<translog::Log> GetUserLog(const std::string& handle) override;
  util::Result<apiclient::CheckpointResp> GetCheckpoint() override;

 private:
  apiclient::Client& client_;
};

// What this reader verified before from one service.
class Memory {
 public:
  virtual ~Memory() = default;
  // The record; an empty one when nothing was verified yet. An error is a
  // memory that cannot be read (a damaged file), and Run refuses on it.
  virtual util::Result<trust::ServiceRecord> Load() = 0;
  // Folds in what one verification without a failed line saw.
  virtual util::Status Record(const trust::Observation& seen) = 0;
};

// The real memory: the trust store's file.
class StoreMemory final : public Memory {
 public:
  explicit StoreMemory(trust::Store store) : store_(std::move(store)) {}
  util::Result<trust::ServiceRecord> Load() override { return store_.Load(); }
  util::Status Record(const trust::Observation& seen) override { return store_.Record(seen); }
  const trust::Store& store() const { return store_; }

 private:
  trust::Store store_;
};

// One line of the trust panel: passed or failed, and its message (text that
// came from the service is not yet made safe for a terminal).
struct Finding {
  bool ok = false;
  std::string text;
  friend bool operator==(const Finding&, const Finding&) = default;
};

struct Request {
  std::string handle;
  // The pinned identity keys file as the caller loaded it, and its path
  // (empty: none given, the identity key is trusted on first use). Its error,
  // or a handle it does not list, refuses the keyset once it was fetched.
  std::string pinnedPath;
  util::Result<akc::PinMap> pinned = akc::PinMap{};
  // Checkpoint keys pinned by hand (keyed by normalised server URL) and the
  // file they came from; its error refuses, as the memory's does.
  std::string serviceKeysPath;
  util::Result<akc::PinMap> serviceKeys = akc::PinMap{};
  util::Time now;
  // Lets a changed identity key through once, without a pinned file.
  bool acceptNewIdentity = false;
  // Called with the keyset once it has passed every check made before the
  // log is read, so for every keyset returned: a caller starts work there
  // that would otherwise wait for the log and the checkpoint. (A large
  // keyset's log may be on its way by then.)
  std::function<void(const keyset::Keyset&)> beforeLog;
};

enum class Verdict {
  verified,     // every line passed: the keyset is returned and remembered
  failedLines,  // the keyset is returned, but a line failed: not remembered
  refused,      // no keyset: `error` says why
};

struct Outcome {
  std::vector<Finding> findings;  // in panel order
  Verdict verdict = Verdict::refused;
  std::optional<util::Error> error;      // set when refused
  std::optional<keyset::Keyset> keyset;  // set unless refused
  keyset::Signed envelope;               // as served, when a keyset is returned
  std::string payloadHash;               // translog::HashPayload of the payload, when a keyset is returned
  // Set once the memory has taken this verification (verified only).
  bool remembered = false;
  // For the program's own reporter, without a prefix ("the trust store was
  // not updated: …").
  std::vector<std::string> warnings;

  bool anyFailed() const;
};

// The whole read path, in the panel's order. The memory is loaded once and
// recorded at most once, at the end, and only for Verdict::verified.
Outcome Run(Directory& directory, Memory& memory, const Request& request);

// "2026-03-07 09:05 UTC": how the panel writes times.
std::string FormatMinuteUTC(const util::Time& t);
// The first 16 characters of a hash, fit for a terminal: a remembered hash
// may have been edited by hand and hold anything.
std::string HashPrefix(std::string_view hash);

// ---- The checks, as plain functions over values (Run calls them in order).

// The signature over the payload as served, the pin set (none: trust on
// first use), the validity window at `now`, and that the keyset is the
// handle's own. The error is the refusal's text. `onSigned`, when set, is
// called once all of these have passed, before the keyset's keys are
// checked (keyset::VerifyOptions::onSigned).
util::Result<keyset::Keyset> CheckSignature(const keyset::Signed& envelope, const std::string& handle,
                                            const std::optional<std::vector<sshkey::PublicKey>>& pins,
                                            const util::Time& now,
                                            const std::function<void(const keyset::Keyset&)>& onSigned = nullptr);

// The served keyset against the newest one verified before for its handle
// (none: first use). `pinned` means the pin decides the identity key.
struct HistoryCheck {
  std::optional<Finding> line;  // only when a check fired
  bool refused = false;         // the line is a refusal
  std::string refusal;          // the refusal's error text
};
HistoryCheck CheckHistory(const keyset::Keyset& ks, const std::string& identityFingerprint,
                          const std::string& payloadHash, const trust::UserRecord* before, bool pinned,
                          bool acceptNewIdentity);

// The user's log (newest first) against the payload's hash.
struct LogCheck {
  std::vector<Finding> findings;
  // Whether the checkpoint is looked at next, and the head entry's sequence.
  bool checkpointFollows = false;
  std::uint64_t headSeq = 0;
};
LogCheck CheckLog(const util::Result<translog::Log>& entries, const std::string& handle,
                  const std::string& payloadHash);

// The service's checkpoint: its signature, its key against the pin or the
// key seen before, its sequence against the newest seen and the user's head
// entry. `pinned` is the keys pinned for `server` (none: no pin).
struct CheckpointCheck {
  std::vector<Finding> findings;
  // The key's fingerprint and the checkpoint's sequence, when it verified.
  std::optional<std::string> key;
  std::uint64_t seq = 0;
};
CheckpointCheck CheckCheckpoint(const util::Result<apiclient::CheckpointResp>& checkpoint, std::uint64_t headSeq,
                                const trust::ServiceRecord& seen, const std::vector<sshkey::PublicKey>* pinned,
                                const std::string& server, const std::string& serviceKeysPath);

}  // namespace verify
