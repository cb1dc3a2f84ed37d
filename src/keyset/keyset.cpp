#include "keyset/keyset.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "util/duration.h"
#include "util/parallel.h"
#include "util/text.h"

namespace keyset {
namespace {

constexpr std::size_t kMaxPGPKeys = 20;
constexpr std::size_t kMaxPGPKeyBytes = std::size_t{64} * 1024;
constexpr std::size_t kMinRSABits = 3072;
// 30 days. A window of exactly this length passes, since Validate refuses only what lies after it.
constexpr util::Duration kMaxValidity = std::chrono::hours(720);

constexpr std::string_view kPGPBegin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
constexpr std::string_view kPGPEnd = "-----END PGP PUBLIC KEY BLOCK-----";

// The texts' forms are checked character by character: they are short,
// ASCII only, and a compiled pattern costs more at start-up than every check
// a command makes.
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool upperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool base64URL(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// 2 to 32 of a-z, 0-9 and "-", neither first nor last a "-".
bool handleForm(std::string_view s) {
  // The size test has to come first: front() and back() of an empty view are undefined.
  if (s.size() < 2 || s.size() > 32 || !lowerAlnum(s.front()) || !lowerAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return lowerAlnum(c) || c == '-'; });
}

// 40 or 64 upper-case hex digits.
bool pgpFingerprintForm(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) && std::all_of(s.begin(), s.end(), upperHex);
}

// "vellum-pop:v1:" and 32 to 128 of the URL-safe base64 alphabet.
bool popChallengeForm(std::string_view s) {
  constexpr std::string_view kPrefix = "vellum-pop:v1:";
  if (!s.starts_with(kPrefix)) return false;
  const std::string_view rest = s.substr(kPrefix.size());
  // With the 14 characters of the prefix, a whole challenge is 46 to 142 characters long.
  return rest.size() >= 32 && rest.size() <= 128 && std::all_of(rest.begin(), rest.end(), base64URL);
}

// Counts matches that do not overlap. `needle` must not be empty, or the search would find the
// same position forever.
std::size_t countOf(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Looks at the outer form alone; what stands between the two marker lines is not decoded. The size
// limit applies to the text before trimming, so surrounding blanks count towards it.
bool isArmoredPublicKeyBlock(std::string_view block) {
  if (block.size() > kMaxPGPKeyBytes) return false;
  const std::string_view t = util::trimSpace(block);
  // The counted markers are shorter than the required ones on purpose of matching every kind of
  // PGP block: a signature or private key block placed between the two lines makes the count 2 and
  // fails.
  return t.starts_with(kPGPBegin) && t.ends_with(kPGPEnd) && countOf(t, "-----BEGIN PGP") == 1 &&
         countOf(t, "-----END PGP") == 1;
}

// What Validate needs to know of one SSH key entry: the parsed key itself
// is dropped where it was made, so that freeing thousands of them is not
// left to the thread that judges them.
struct KeyCheck {
  std::optional<util::Error> unparsed;  // why the line does not parse
  std::string fingerprint;              // when it does
  util::Status policy;                  // CheckKeyPolicy, when it does
};

// Entries are independent, so a large keyset's are read side by side; the
// rules then judge them in order, so the first failure is the same one.
constexpr std::size_t kKeysPerThread = 512;

std::vector<KeyCheck> checkKeys(const std::vector<Key>& keys) {
  std::vector<KeyCheck> checks(keys.size());
  util::forEachIndex(keys.size(), std::min(util::kMaxHelperThreads, keys.size() / kKeysPerThread), [&](std::size_t i) {
    KeyCheck& c = checks[i];
    const auto parsed = ParseAuthorizedKey(keys[i].PublicKey);
    if (!parsed) {
      c.unparsed = parsed.error();
      return;
    }
    c.fingerprint = parsed->key.fingerprint();
    c.policy = CheckKeyPolicy(parsed->key);
  });
  return checks;
}

// Entries without an expiry or whose expiry is not before `now`, copied in order.
template <class Entry>
std::vector<Entry> activeEntries(const std::vector<Entry>& all, const util::Time& now) {
  std::vector<Entry> out;
  for (const Entry& k : all) {
    if (!k.ExpiresAt || !k.ExpiresAt->before(now)) out.push_back(k);
  }
  return out;
}

// Brings a typed fingerprint to the stored form: "0xab cd" becomes "ABCD". Characters that are not
// hex digits are kept, so such a query simply fails to match a fingerprint.
std::string normalisePGPQuery(std::string_view query) {
  std::string_view q = query;
  if (q.starts_with("0x")) q.remove_prefix(2);
  if (q.starts_with("0X")) q.remove_prefix(2);
  std::string out;
  out.reserve(q.size());
  for (char c : q) {
    if (c == ' ') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

}  // namespace

bool ValidHandle(std::string_view handle) { return handleForm(handle); }

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would all count as
    // below 0x20 without this cast. Tab and line feed do count as control characters.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

bool ValidPopChallenge(std::string_view challenge) { return popChallengeForm(challenge); }

std::string PGPPopMessage(std::string_view challenge) { return "vellum-pop:" + std::string(challenge); }

util::Result<sshkey::AuthorizedKey> ParseAuthorizedKey(std::string_view text) {
  auto parsed = sshkey::parseAuthorizedKey(util::trimSpace(text));
  if (!parsed) return util::failWrap("keyset: bad public key line", parsed.error());
  return parsed;
}

// Refuses by type and RSA size, and lets other types pass. An RSA key whose size cannot be read is
// refused too; 3072 bits pass, 2048 do not.
util::Status CheckKeyPolicy(const sshkey::PublicKey& key) {
  if (key.type() == "ssh-dss") return util::fail("keyset: DSA keys are not accepted");
  if (key.type() == "ssh-rsa") {
    const auto bits = key.rsaBits();
    if (!bits) return util::fail("keyset: cannot inspect RSA key");
    if (*bits < kMinRSABits) {
      return util::fail(fmt::format("keyset: RSA keys below {} bits are not accepted (got {})", kMinRSABits, *bits));
    }
  }
  return {};
}

util::Status Keyset::Validate() const {
  if (Format != kFormat) return util::fail("keyset: unsupported format " + util::quote(Format));
  if (!ValidHandle(Handle)) return util::fail("keyset: invalid handle " + util::quote(Handle));
  if (Sequence == 0) return util::fail("keyset: sequence must be >= 1");
  if (IssuedAt.isZero() || ValidUntil.isZero()) return util::fail("keyset: issued_at and valid_until are required");
  if (!ValidUntil.after(IssuedAt)) return util::fail("keyset: valid_until must be after issued_at");
  // Compared through add rather than a difference: a difference of two
  // far-apart instants overflows the nanosecond duration.
  if (ValidUntil.after(IssuedAt.add(kMaxValidity))) {
    return util::fail("keyset: validity window exceeds maximum of " + util::formatDuration(kMaxValidity));
  }
  if (auto id = ParseAuthorizedKey(IdentityKey); !id) return util::failWrap("keyset: identity_key", id.error());

  // Views of this keyset's own fingerprints, which outlive the check.
  std::unordered_set<std::string_view> seen;
  seen.reserve(Keys.size() + PGPKeys.size());
  const std::vector<KeyCheck> checks = checkKeys(Keys);
  for (std::size_t i = 0; i < Keys.size(); ++i) {
    const Key& k = Keys[i];
    const KeyCheck& c = checks[i];
    if (c.unparsed) return util::failWrap(fmt::format("keyset: keys[{}]", i), *c.unparsed);
    if (c.fingerprint != k.Fingerprint) {
      return util::fail(fmt::format("keyset: keys[{}]: fingerprint mismatch (computed {}, declared {})", i,
                                    c.fingerprint, k.Fingerprint));
    }
    if (!c.policy) return util::failWrap(fmt::format("keyset: keys[{}] ({})", i, k.Label), c.policy.error());
    if (!seen.insert(k.Fingerprint).second) return util::fail("keyset: duplicate key fingerprint " + k.Fingerprint);
  }

  if (PGPKeys.size() > kMaxPGPKeys) return util::fail(fmt::format("keyset: at most {} GPG keys", kMaxPGPKeys));
  for (std::size_t j = 0; j < PGPKeys.size(); ++j) {
    const PGPKey& k = PGPKeys[j];
    if (!pgpFingerprintForm(k.Fingerprint)) {
      return util::fail(fmt::format("keyset: pgp_keys[{}]: fingerprint must be uppercase hex (40 or 64 digits)", j));
    }
    if (!isArmoredPublicKeyBlock(k.PublicKey)) {
      return util::fail(fmt::format(
          "keyset: pgp_keys[{}] ({}): public_key must be one ASCII-armored OpenPGP public key block of at most {} KiB",
          j, k.Label, kMaxPGPKeyBytes / 1024));
    }
    if (!seen.insert(k.Fingerprint).second) return util::fail("keyset: duplicate key fingerprint " + k.Fingerprint);
  }

  for (std::size_t r = 0; r < Revoked.size(); ++r) {
    const Revocation& rev = Revoked[r];
    if (rev.Fingerprint.empty() || rev.RevokedAt.isZero()) {
      return util::fail(fmt::format("keyset: revoked[{}]: fingerprint and revoked_at are required", r));
    }
    if (seen.contains(rev.Fingerprint)) {
      return util::fail("keyset: fingerprint " + rev.Fingerprint + " is both active and revoked");
    }
  }
  return {};
}

// Returns copies, which stay valid when the keyset changes. Revoked is not consulted: in a keyset
// that passed Validate, no listed fingerprint is revoked.
std::vector<Key> Keyset::ActiveKeys(const util::Time& now) const { return activeEntries(Keys, now); }

std::vector<PGPKey> Keyset::ActivePGPKeys(const util::Time& now) const { return activeEntries(PGPKeys, now); }

// The first match in list order wins, which matters because Validate does not require labels to be
// unique. The pointer leads into Keys and is good only until that vector changes; null means no
// match.
const Key* Keyset::FindKey(std::string_view query) const {
  for (const Key& k : Keys) {
    if (k.Fingerprint == query || k.Label == query) return &k;
  }
  return nullptr;
}

const PGPKey* Keyset::FindPGPKey(std::string_view query) const {
  const std::string q = normalisePGPQuery(query);
  for (const PGPKey& k : PGPKeys) {
    // Labels are compared with the query as typed, fingerprints with its normalised form. Sixteen
    // digits are taken as a long key ID and compared with the fingerprint's end. Without the size
    // test, the query "0x" would become empty and match the first key, as every string ends with
    // the empty one.
    if (k.Label == query || k.Fingerprint == q || (q.size() == 16 && std::string_view(k.Fingerprint).ends_with(q))) {
      return &k;
    }
  }
  return nullptr;
}

}  // namespace keyset
