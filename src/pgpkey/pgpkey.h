#pragma once
// OpenPGP key inspection and policy. RNP does the packet work inside the
// namespace; every call owns its RNP objects and writes nothing to disk.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace pgpkey {

inline constexpr std::size_t kMaxKeyBytes = 65536;
inline constexpr std::size_t kMaxSignatureBytes = 16384;

class Info final {
 public:
  std::string Fingerprint;  // upper-case hex, no separators
  std::string Algorithm;    // "RSA", "Ed25519", "ECDH Curve25519", ...
  int Bits = 0;             // RSA, ElGamal, DSA only
  util::Time Created;       // UTC
  std::optional<util::Time> Expires;
  bool Revoked = false;
  int Subkeys = 0;
  std::string Name;  // name component of the primary user ID
  std::vector<std::string> UserIDs;

  // True when Expires is present and `now` is later than it.
  bool Expired(const util::Time& now) const;
  // Checks an armored detached signature over `message` against this key alone.
  util::Status VerifySignature(std::string_view message, std::string_view signature) const;

 private:
  friend struct InfoAccess;
  std::string keyData_;  // the key as read, reloaded for signature checks
};

// Exactly one armored public key (at most 64 KiB before trimming).
util::Result<Info> Parse(std::string_view text);
// Parse of each text, in the same order; independent keys are read side by
// side where the machine has cores to spare.
std::vector<util::Result<Info>> ParseEach(const std::vector<std::string_view>& texts);
// Every readable key of every armored public key block, at most `max`.
std::vector<Info> ParseAll(std::string_view data, std::size_t max);
util::Status CheckPolicy(const Info& info);
util::Status CheckUsable(const Info& info, const util::Time& now);
// Groups of four separated by one blank.
std::string FormatFingerprint(std::string_view fingerprint);

}  // namespace pgpkey
