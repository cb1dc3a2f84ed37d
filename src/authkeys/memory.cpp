/*
 * Joins two memories of one handle, the trust store's record and the one drawn from the cached
 * keyset, so that the newer sets the baseline. The store is read once, on first need, and every
 * comparison uses that snapshot; Record opens the store anew and leaves the snapshot alone. Lock
 * waits come out of the shared deadline, which is told when a lock was held.
 */
#include "authkeys/memory.h"

#include <utility>

#include "keyset/keyset.h"
#include "translog/translog.h"
#include "util/text.h"

namespace authkeys {

util::Result<trust::UserRecord> CachedRecord(const CachedKeyset& cached, const std::string& handle) {
  // An expired keyset still proves which sequence was reached, so expiry does not discard it here.
  VELLUM_TRY_ASSIGN(auto ks, cached.Envelope.Verify({.acceptExpired = true}));
  // The handle compared is the signed one; the cache file's own handle member is outside the
  // signature.
  if (ks.Handle != handle) {
    return util::fail("keyset is signed for handle " + util::quote(ks.Handle) + ", not for " + util::quote(handle));
  }
  VELLUM_TRY_ASSIGN(auto identity, keyset::ParseAuthorizedKey(ks.IdentityKey));
  trust::UserRecord r;
  r.Sequence = ks.Sequence;
  r.PayloadHash = translog::HashPayload(cached.Envelope.Payload);
  r.Identity = identity.key.fingerprint();
  r.IdentitySince = cached.VerifiedAt;
  r.Seen = cached.VerifiedAt;
  return r;
}

HandleMemory::HandleMemory(std::string trustDir, std::string server, std::string handle,
                           std::optional<trust::UserRecord> cached, Deadline& deadline)
    : trustDir_(std::move(trustDir)),
      server_(std::move(server)),
      handle_(std::move(handle)),
      cached_(std::move(cached)),
      deadline_(deadline) {}

void HandleMemory::read() {
  if (read_) return;
  // Set before the attempt, so that a failed load is not tried again and cannot cost a second
  // wait.
  read_ = true;
  const trust::Store store(trustDir_, server_, deadline_.lockWait(trust::kLockWait));
  auto loaded = store.Load();
  if (!loaded) {
    if (IsLockHeld(loaded.error())) deadline_.lockHeld();
    storeError_ = std::move(loaded.error());
    record_.Server = util::normalizeServiceURL(server_);
    return;
  }
  record_ = std::move(*loaded);
}

Standing HandleMemory::standing() {
  read();
  if (!cached_) return Standing::noCache;
  if (storeError_) return Standing::unchecked;
  const trust::UserRecord* before = stored();
  // No stored record counts as ahead. Cached 7 against stored 5 is ahead, 5 against 7 is behind,
  // and at equal sequences the payload hashes decide.
  if (before == nullptr || cached_->Sequence > before->Sequence) return Standing::ahead;
  if (cached_->Sequence < before->Sequence) return Standing::behind;
  return cached_->PayloadHash == before->PayloadHash ? Standing::agrees : Standing::conflicting;
}

const std::optional<util::Error>& HandleMemory::storeError() {
  read();
  return storeError_;
}

// Null means either an unreadable store or an unknown handle; storeError tells them apart.
const trust::UserRecord* HandleMemory::stored() {
  read();
  if (storeError_) return nullptr;
  const auto it = record_.Users.find(handle_);
  return it == record_.Users.end() ? nullptr : &it->second;
}

util::Result<trust::ServiceRecord> HandleMemory::Load() {
  read();
  trust::ServiceRecord combined = record_;
  const Standing s = standing();
  // Both states imply a cached record, so the dereference below holds. When behind or conflicting,
  // the store's record stands.
  if (s == Standing::ahead || s == Standing::unchecked) {
    trust::UserRecord raised = *cached_;
    // The identity key's first sighting is the store's when it is the same key.
    if (const trust::UserRecord* before = stored(); before != nullptr && before->Identity == raised.Identity) {
      raised.IdentitySince = before->IdentitySince;
    }
    combined.Users[handle_] = std::move(raised);
  }
  return combined;
}

util::Status HandleMemory::Record(const trust::Observation& seen) {
  // Without a readable store there is nothing to compare with, so nothing is written.
  if (storeError()) return util::fail("it cannot be read, and the cache is left as it was");
  const trust::Store store(trustDir_, server_, deadline_.lockWait(trust::kLockWait));
  auto st = store.Record(seen);
  if (!st && IsLockHeld(st.error())) deadline_.lockHeld();
  return st;
}

}  // namespace authkeys
