#pragma once
// The keyset document: records, strict JSON reading, validation rules, key
// policy, lookups, the payload writer, and the signed envelope.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sshkey/sshkey.h"
#include "util/error.h"
#include "util/time.h"

namespace keyset {

inline constexpr std::string_view kFormat = "vellum-keyset/v1";
inline constexpr std::string_view kNamespace = "vellum-keyset";

struct Attestation {
  std::string Type;
  std::string Vendor;  // omitted when empty
  std::string AAGUID;  // omitted when empty
  bool Verified = false;
  friend bool operator==(const Attestation&, const Attestation&) = default;
};

struct Key {
  std::string PublicKey;  // authorized_keys line
  std::string Fingerprint;
  std::string Label;
  util::Time AddedAt;
  std::optional<util::Time> ExpiresAt;
  std::optional<util::Time> PossessionVerifiedAt;
  std::optional<keyset::Attestation> Attestation;
  friend bool operator==(const Key&, const Key&) = default;
};

struct PGPKey {
  std::string PublicKey;  // one armored OpenPGP public key block
  std::string Fingerprint;
  std::string Label;
  util::Time AddedAt;
  std::optional<util::Time> ExpiresAt;
  std::optional<util::Time> PossessionVerifiedAt;
  friend bool operator==(const PGPKey&, const PGPKey&) = default;
};

struct Revocation {
  std::string Fingerprint;
  std::string Label;  // omitted when empty
  util::Time RevokedAt;
  std::string Reason;  // omitted when empty
  friend bool operator==(const Revocation&, const Revocation&) = default;
};

struct Keyset {
  std::string Format;
  std::string Handle;
  std::uint64_t Sequence = 0;
  util::Time IssuedAt;    // zero = unset
  util::Time ValidUntil;  // zero = unset
  std::string IdentityKey;
  std::vector<Key> Keys;
  std::vector<PGPKey> PGPKeys;
  std::vector<Revocation> Revoked;

  // The rules in their fixed order; the first failure is returned.
  util::Status Validate() const;
  // Entries without an expiry or whose expiry is not before `now`, in order.
  std::vector<Key> ActiveKeys(const util::Time& now) const;
  std::vector<PGPKey> ActivePGPKeys(const util::Time& now) const;
  // First entry whose fingerprint or label equals the query; null when none.
  const Key* FindKey(std::string_view query) const;
  // By exact label, normalised fingerprint, or 16-digit long key ID.
  const PGPKey* FindPGPKey(std::string_view query) const;

  friend bool operator==(const Keyset&, const Keyset&) = default;
};

bool ValidHandle(std::string_view handle);
// Whether `text` holds a control character: a byte below 0x20 (line feed and
// carriage return included) or 0x7f. An authorized_keys line carries a key's
// label and must be one line of printable text, so a label with one can be
// published nowhere and installed nowhere (publish and sync both refuse it).
bool HasControlCharacter(std::string_view text);
bool ValidPopChallenge(std::string_view challenge);
// "vellum-pop:" + challenge: the bytes gpg signs.
std::string PGPPopMessage(std::string_view challenge);

// Trimmed, parsed as authorized_keys: "keyset: bad public key line: %w".
util::Result<sshkey::AuthorizedKey> ParseAuthorizedKey(std::string_view text);
util::Status CheckKeyPolicy(const sshkey::PublicKey& key);

// Strict reading and validation of a payload. Only the first JSON value is
// read (leading white space skipped, later bytes never examined). A member
// whose key is not one of the record's (exact case) fails at any depth; null
// is the member's zero value (empty list, absent optional, unset time, empty
// text, and for the whole document the zero keyset); a member named twice in one
// object fails; `sequence` must be written as plain decimal digits. Decoding failures read "keyset: malformed payload:
// %w"; Validate's error is returned unchanged.
util::Result<Keyset> Parse(std::string_view payload);
// From this size on, hashing a payload takes milliseconds: worth another
// thread while the payload is parsed.
inline constexpr std::size_t kLargePayloadBytes = 64 * 1024;
// Spare capacity past a payload's end that lets a payload be parsed where it
// is, without a copy first.
inline constexpr std::size_t kParsePadding = 64;
// As Parse; reads the payload in place when its string has kParsePadding
// spare capacity.
util::Result<Keyset> ParseInPlace(const std::string& payload);

namespace detail {
// ParseInPlace without Validate, for Signed::Verify, which validates the
// keyset itself.
util::Result<Keyset> DecodeInPlace(const std::string& payload);
}  // namespace detail

// The payload layout, byte for byte (two-space indentation, no final line
// feed). Fails only when a timestamp cannot be written as RFC 3339.
util::Result<std::string> Marshal(const Keyset& ks);

// How Signed::Verify judges a keyset beyond its signature; the defaults
// judge it now, refuse it once expired and take any identity key.
struct VerifyOptions {
  // The time the validity window is judged at; none: the current clock.
  std::optional<util::Time> at = std::nullopt;
  // A keyset past its valid_until passes (one verified before, read back
  // as a record of what was seen); one issued in the future never does.
  bool acceptExpired = false;
  // The identity keys one of which must have signed; none: any key (trust
  // on first use). An empty list always fails. Viewed for the call only.
  std::optional<std::span<const sshkey::PublicKey>> pinned = std::nullopt;
  // Called with the keyset as decoded once the signature, the pins and the
  // validity window have passed, before its keys are checked (Validate):
  // where a caller starts what such a keyset leads to. Not called for a
  // keyset refused before that point.
  std::function<void(const Keyset&)> onSigned = nullptr;
};

// A keyset in transit: the payload bytes exactly as signed and the armored
// signature over them.
struct Signed {
  std::string Payload;
  std::string Signature;

  // The signature under "vellum-keyset" by the payload's identity key, then
  // the pins, then the validity window, each as `options` asks.
  util::Result<Keyset> Verify(const VerifyOptions& options = {}) const;
};

// Checks the signer against identity_key, validates, writes the payload and
// signs it under "vellum-keyset".
util::Result<Signed> Sign(const Keyset& ks, sshkey::Signer& signer);

}  // namespace keyset
