#pragma once
// What this user has verified before, per directory service: the newest
// keyset of each handle and its identity key, and the service's checkpoint
// key and newest checkpoint. Later verifications are checked against it, so
// that a service cannot replay an older keyset, show two keysets under one
// sequence, swap an identity key or roll its log back unnoticed.
//
// One JSON file per service under the trust directory, named by a hash of
// the service's URL (so nothing a service or a handle says reaches a file
// name), mode 0600, replaced atomically under a lock file, so that two
// processes never lose each other's update or see a torn file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "akc/akc.h"
#include "sshkey/sshkey.h"
#include "util/error.h"
#include "util/time.h"

namespace trust {

struct UserRecord {
  std::uint64_t Sequence = 0;  // the highest keyset sequence verified
  std::string PayloadHash;     // of that keyset's payload, as translog::HashPayload gives it
  std::string Identity;        // SHA256 fingerprint of its identity key
  util::Time IdentitySince;    // when that identity key was first verified
  util::Time Seen;             // when that keyset was first verified
  friend bool operator==(const UserRecord&, const UserRecord&) = default;
};

struct ServiceRecord {
  std::string Server;
  std::string CheckpointKey;  // SHA256 fingerprint; empty until a checkpoint was verified
  util::Time CheckpointKeySince;
  std::uint64_t CheckpointSeq = 0;          // the highest checkpoint sequence verified
  std::map<std::string, UserRecord> Users;  // by handle
  friend bool operator==(const ServiceRecord&, const ServiceRecord&) = default;
};

// The file's text: two-space layout, users sorted by handle, a final line
// feed.
std::string Encode(const ServiceRecord& record);
// Strict: anything but the layout Encode writes (members in any order,
// unknown members ignored) is an error naming what is wrong.
util::Result<ServiceRecord> Decode(std::string_view text);

// What one verification without a failed line saw.
struct Observation {
  std::string Handle;
  std::uint64_t Sequence = 0;
  std::string PayloadHash;
  std::string Identity;
  std::optional<std::string> CheckpointKey;  // none when no checkpoint was verified
  std::uint64_t CheckpointSeq = 0;
  util::Time At;
};

// Folds an observation into the record without ever moving backwards: a
// concurrent verification that saw a newer keyset or checkpoint wins over an
// older observation. True when the record changed: verifying the same
// keyset again changes nothing, so nothing needs writing.
bool Merge(ServiceRecord& record, const Observation& seen);

// How long a process waits for another to finish with a store.
inline constexpr std::chrono::seconds kLockWait{10};

// Far above any real store (about 250 bytes per handle), and keeps a wrong
// file from exhausting memory.
inline constexpr std::size_t kMaxStoreBytes = std::size_t{64} << 20;

class Store final {
 public:
  // The store of `server` in `dir`; the URL is normalised
  // (util::normalizeServiceURL), so every spelling of one service names one
  // file. Each lock wait takes at most `lockWait`.
  Store(std::string dir, std::string server, std::chrono::milliseconds lockWait = kLockWait);

  const std::string& Path() const { return path_; }

  // The record; an empty one (Server set) when there is no file yet. A file
  // that cannot be read or decoded is an error that says how to start
  // afresh; it is never reset here.
  util::Result<ServiceRecord> Load() const;
  // Under the lock: reads the file again, merges, and writes it atomically
  // when that changed anything.
  util::Status Record(const Observation& seen) const;

 private:
  util::Result<ServiceRecord> read() const;

  std::string dir_;
  std::string server_;
  std::string path_;
  std::chrono::milliseconds lockWait_;
};

// Checkpoint keys pinned by hand, by server URL: "<server URL> <key line>"
// per line, "#" comments and blank lines skipped; several lines for one
// server each name an accepted key. A missing file pins nothing. The URLs
// are normalised as the store's are. A UTF-8 byte-order mark may start the
// file; UTF-16 fails ("service keys PATH is UTF-16; save it as UTF-8").
util::Result<akc::PinMap> LoadServiceKeys(const std::string& path);

}  // namespace trust
