#pragma once
// What this reader verified before of one handle from one service: the trust
// store in the cache directory and the handle's cached keyset taken together.
// verify::Run checks a served keyset against it, so that neither an older
// keyset nor another one under the same sequence gets past the cache; and the
// program uses a cached keyset only while the store agrees with it.

#include <optional>
#include <string>

#include "authkeys/cache.h"
#include "authkeys/deadline.h"
#include "trust/trust.h"
#include "util/error.h"
#include "verify/verify.h"

namespace authkeys {

// What a cached keyset says of itself, as the trust store would have
// recorded it: its sequence, the hash of its payload (translog::HashPayload)
// and its identity key's fingerprint, seen when it was last verified. Only a
// keyset whose signature checks out and that is signed for `handle` has one;
// its validity window and the pins do not matter here, since an expired or
// since re-pinned keyset was still verified once.
util::Result<trust::UserRecord> CachedRecord(const CachedKeyset& cached, const std::string& handle);

// How a handle's cached keyset stands against the trust store's record.
enum class Standing {
  noCache,      // no cached keyset with a record
  agrees,       // the very keyset the store remembers
  ahead,        // newer than the store's record, or the store has none: it raises the floor
  behind,       // older than the store's record
  conflicting,  // the store's sequence, but another payload
  unchecked,    // the store cannot be read
};

class HandleMemory final : public verify::Memory {
 public:
  // The store of `server` in `trustDir`; `cached` as CachedRecord gives it.
  // The store is read once, at the first question, and each lock wait comes
  // out of `deadline`.
  HandleMemory(std::string trustDir, std::string server, std::string handle, std::optional<trust::UserRecord> cached,
               Deadline& deadline);

  // The store's record with the handle's raised to the cached keyset's when
  // that is ahead. It never fails: while the store cannot be read, it is
  // the cached keyset's record alone, so that a served keyset is still held
  // to the cache's floor.
  util::Result<trust::ServiceRecord> Load() override;
  // Into the trust store; refused while the store cannot be read, since what
  // it holds is unknown.
  util::Status Record(const trust::Observation& seen) override;

  Standing standing();
  // Why the store cannot be read (its own text, naming the file); none when it can.
  const std::optional<util::Error>& storeError();
  // The store's record of the handle as read (none when it has none or
  // cannot be read).
  const trust::UserRecord* stored();

 private:
  void read();

  std::string trustDir_, server_, handle_;
  std::optional<trust::UserRecord> cached_;
  Deadline& deadline_;
  bool read_ = false;
  trust::ServiceRecord record_;
  std::optional<util::Error> storeError_;
};

}  // namespace authkeys
