#pragma once
// The verified offline cache: the last keyset of each handle that passed
// every check, kept as the signed bytes the service sent, so that it is
// verified again (signature, pinned key, validity window) each time it is
// used.
//
// One JSON file per handle under DIR/keysets/, named by a hash of the server
// URL and the handle (nothing a service or a handle says reaches a file
// name), mode 0600 in directories of mode 0700, replaced atomically under a
// lock file beside it. The file's modification time is when its keyset was
// last verified against the service: a refresh that verifies the same
// keyset again only touches the file, and a touch lost in a crash merely
// makes the entry look older. The trust store of the service lives in
// DIR/trust/.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keyset/keyset.h"
#include "util/error.h"
#include "util/time.h"

namespace authkeys {

struct CachedKeyset {
  std::string Server;
  std::string Handle;
  keyset::Signed Envelope;
  // When the service last served it and it passed: the file's modification
  // time, not part of its text.
  util::Time VerifiedAt;
  friend bool operator==(const CachedKeyset& a, const CachedKeyset& b) {
    return a.Server == b.Server && a.Handle == b.Handle && a.Envelope.Payload == b.Envelope.Payload &&
           a.Envelope.Signature == b.Envelope.Signature && a.VerifiedAt.sameInstant(b.VerifiedAt);
  }
};

// The file's text: two-space layout, members in a fixed order, a final line
// feed; the payload in base64, since it is kept byte for byte. VerifiedAt is
// not written.
std::string EncodeCache(const CachedKeyset& entry);
// Strict: every member present with its type (unknown members ignored), the
// payload valid base64; errors say what is wrong.
util::Result<CachedKeyset> DecodeCache(std::string_view text);

// A keyset answer is at most 4 MiB; its base64 and the signature fit in this.
inline constexpr std::size_t kMaxCacheFileBytes = std::size_t{8} << 20;

// What Save did.
enum class Saved { replaced, keptNewer };

class Cache final {
 public:
  // The cache of `server` in `dir`. The URL is normalised
  // (util::normalizeServiceURL), as the trust store and the API client
  // normalise it, so that every spelling of one service names the same files.
  Cache(std::string dir, std::string server);

  // The service's one name, as file names and entries hold it.
  const std::string& Server() const { return server_; }
  std::string TrustDir() const;
  std::string KeysetPath(const std::string& handle) const;

  // The entry of `handle`, or none when there is no file. A file that cannot
  // be read or decoded, that names another server or handle, or that anyone
  // but the administrators and this process's account could change
  // (platform::checkOnlyChangeableBy) is an error.
  util::Result<std::optional<CachedKeyset>> Load(const std::string& handle) const;

  // Writes the entry of a keyset with this `sequence`, creating the
  // directories when missing. Under the lock the file is read again, and one
  // that holds a higher sequence is kept: a slower process that verified an
  // older keyset never replaces a newer one.
  util::Result<Saved> Save(const CachedKeyset& entry, std::uint64_t sequence, std::chrono::milliseconds lockWait) const;

  // Marks the entry of `handle`, just verified again as it is, as verified now.
  util::Status Touch(const std::string& handle) const;

 private:
  std::string dir_;
  std::string server_;
};

}  // namespace authkeys
