#include "pgpkey/pgpkey.h"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/stderr_gate.h"
#include "util/parallel.h"
#include "util/text.h"

namespace pgpkey {

// Lets the namespace store the parsed key in an Info without making it public.
struct InfoAccess {
  static void setKeyData(Info& info, std::string data) { info.keyData_ = std::move(data); }
};

namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
constexpr std::string_view kEndMarker = "-----END PGP PUBLIC KEY BLOCK-----";
constexpr std::string_view kArmorBegin = "-----BEGIN PGP";
constexpr std::string_view kArmorEnd = "-----END PGP";

// ---- RNP object ownership ------------------------------------------------

template <auto Destroy>
struct Destroyer {
  template <class P>
  void operator()(P* p) const {
    if (p != nullptr) Destroy(p);
  }
};

using Ffi = std::unique_ptr<rnp_ffi_st, Destroyer<rnp_ffi_destroy>>;
using Input = std::unique_ptr<rnp_input_st, Destroyer<rnp_input_destroy>>;
using Output = std::unique_ptr<rnp_output_st, Destroyer<rnp_output_destroy>>;
using Key = std::unique_ptr<rnp_key_handle_st, Destroyer<rnp_key_handle_destroy>>;
using Uid = std::unique_ptr<rnp_uid_handle_st, Destroyer<rnp_uid_handle_destroy>>;
using KeyIterator = std::unique_ptr<rnp_identifier_iterator_st, Destroyer<rnp_identifier_iterator_destroy>>;
using VerifyOp = std::unique_ptr<rnp_op_verify_st, Destroyer<rnp_op_verify_destroy>>;
using Buffer = std::unique_ptr<void, Destroyer<rnp_buffer_destroy>>;

// RNP's texts are capitalised; messages here begin in lower case.
util::Error libraryError(rnp_result_t code) {
  const char* raw = rnp_result_to_string(code);
  std::string text = raw != nullptr ? raw : fmt::format("error {:#x}", code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return util::Error(std::move(text));
}

std::string takeString(char* raw) {
  Buffer owned(raw);
  return raw != nullptr ? std::string(raw) : std::string();
}

util::Result<Ffi> newFfi() {
  rnp_ffi_t raw = nullptr;
  if (const rnp_result_t rc = rnp_ffi_create(&raw, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG); rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }
  return Ffi(raw);
}

// An input that reads `data` in place; `data` and `reader` must outlive it.
// RNP's memory inputs refuse zero bytes, and an empty message can be signed.
struct ViewReader {
  std::string_view data;
  std::size_t pos = 0;
};

bool readView(void* ctx, void* buf, std::size_t len, std::size_t* read) {
  auto* reader = static_cast<ViewReader*>(ctx);
  const std::size_t n = std::min(len, reader->data.size() - reader->pos);
  if (n > 0) std::memcpy(buf, reader->data.data() + reader->pos, n);
  reader->pos += n;
  *read = n;
  return true;
}

util::Result<Input> viewInput(ViewReader& reader) {
  rnp_input_t raw = nullptr;
  if (const rnp_result_t rc = rnp_input_from_callback(&raw, readView, nullptr, &reader); rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }
  return Input(raw);
}

util::Result<Key> locateByFingerprint(rnp_ffi_t ffi, const std::string& fingerprint) {
  rnp_key_handle_t raw = nullptr;
  if (const rnp_result_t rc = rnp_locate_key(ffi, "fingerprint", fingerprint.c_str(), &raw); rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }
  if (raw == nullptr) return util::fail(libraryError(RNP_ERROR_KEY_NOT_FOUND));
  return Key(raw);
}

// ---- Key rings -----------------------------------------------------------

// Keys read from one buffer into a fresh, memory-only RNP context.
struct Ring {
  Ffi ffi;
  std::vector<std::string> primaries;  // primary key fingerprints, in ring order
};

util::Result<Ring> readRing(std::string_view data, std::uint32_t which) {
  VELLUM_TRY_ASSIGN(auto ffi, newFfi());
  Ring ring{std::move(ffi), {}};

  ViewReader reader{data};
  VELLUM_TRY_ASSIGN(auto input, viewInput(reader));
  if (const rnp_result_t rc = rnp_import_keys(ring.ffi.get(), input.get(), which, nullptr); rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }

  rnp_identifier_iterator_t rawIt = nullptr;
  if (const rnp_result_t rc = rnp_identifier_iterator_create(ring.ffi.get(), &rawIt, "fingerprint");
      rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }
  KeyIterator it(rawIt);
  // The iterator walks the public and then the secret key store; a key held
  // in both must be counted once.
  std::set<std::string> seen;
  for (;;) {
    const char* id = nullptr;
    if (const rnp_result_t rc = rnp_identifier_iterator_next(it.get(), &id); rc != RNP_SUCCESS) {
      return util::fail(libraryError(rc));
    }
    if (id == nullptr) break;
    std::string fingerprint(id);
    if (!seen.insert(fingerprint).second) continue;
    VELLUM_TRY_ASSIGN(auto key, locateByFingerprint(ring.ffi.get(), fingerprint));
    bool primary = false;
    if (const rnp_result_t rc = rnp_key_is_primary(key.get(), &primary); rc != RNP_SUCCESS) {
      return util::fail(libraryError(rc));
    }
    if (primary) ring.primaries.push_back(std::move(fingerprint));
  }
  return ring;
}

constexpr std::uint32_t kPublicAndSecret = RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS;

// ---- Summary of one key --------------------------------------------------

// The public-key algorithm octet of the primary key packet. RNP's algorithm
// names merge ids that are told apart here (RSA 1-3; ElGamal 16 and 20), so
// the id comes from the packet RNP holds.
util::Result<int> algorithmId(rnp_key_handle_t key) {
  std::uint8_t* raw = nullptr;
  std::size_t len = 0;
  if (const rnp_result_t rc = rnp_get_public_key_data(key, &raw, &len); rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }
  Buffer owned(raw);
  const auto unreadable = [] { return util::fail("unreadable public key packet"); };
  if (raw == nullptr || len < 2 || (raw[0] & 0x80) == 0) return unreadable();
  std::size_t header = 0;
  if ((raw[0] & 0x40) != 0) {  // new format: one, two or five length octets
    const std::uint8_t first = raw[1];
    if (first < 192) {
      header = 2;
    } else if (first < 224) {
      header = 3;
    } else if (first == 255) {
      header = 6;
    } else {
      return unreadable();  // partial lengths are not allowed for key packets
    }
  } else {  // old format: the low two bits give one, two or four length octets
    static constexpr std::size_t kOldHeader[] = {2, 3, 5, 1};
    header = kOldHeader[raw[0] & 0x03];
  }
  // Body: version, four octets of creation time, for versions 2 and 3 two
  // octets of validity, then the algorithm.
  if (header >= len) return unreadable();
  const std::uint8_t version = raw[header];
  const std::size_t at = header + (version <= 3 ? 7 : 5);
  if (at >= len) return unreadable();
  return static_cast<int>(raw[at]);
}

// The curve of an elliptic-curve key in the table's names; "?" when RNP
// cannot name it.
std::string curveName(rnp_key_handle_t key) {
  char* raw = nullptr;
  if (rnp_key_get_curve(key, &raw) != RNP_SUCCESS) return "?";
  const std::string curve = takeString(raw);
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"NIST P-256", "P256"},
      {"NIST P-384", "P384"},
      {"NIST P-521", "P521"},
      {"secp256k1", "SecP256k1"},
      {"brainpoolP256r1", "BrainpoolP256"},
      {"brainpoolP384r1", "BrainpoolP384"},
      {"brainpoolP512r1", "BrainpoolP512"},
      {"Curve25519", "Curve25519"},
      {"Curve448", "Curve448"},
  };
  for (const auto& [rnpName, name] : kNames) {
    if (curve == rnpName) return std::string(name);
  }
  return "?";
}

std::string algorithmName(int id, rnp_key_handle_t key) {
  switch (id) {
    case 1:
    case 2:
    case 3: return "RSA";
    case 16: return "ElGamal";
    case 17: return "DSA";
    case 18: return "ECDH " + curveName(key);
    case 19: return "ECDSA " + curveName(key);
    case 22: return curveName(key) == "Curve448" ? "Ed448" : "Ed25519";
    case 25: return "X25519";
    case 26: return "X448";
    case 27: return "Ed25519";
    case 28: return "Ed448";
    default: return fmt::format("algorithm {}", id);
  }
}

// The name part of "Name (comment) <address>": the text before the comment
// and the address, trimmed.
std::string nameComponent(std::string_view uid) {
  return std::string(util::trimSpace(uid.substr(0, uid.find_first_of("(<"))));
}

// The key's user IDs (not user attributes) that RNP holds as validly bound.
util::Result<std::vector<std::string>> boundUserIDs(rnp_key_handle_t key) {
  std::size_t count = 0;
  if (const rnp_result_t rc = rnp_key_get_uid_count(key, &count); rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }
  std::vector<std::string> uids;
  for (std::size_t i = 0; i < count; ++i) {
    rnp_uid_handle_t raw = nullptr;
    if (const rnp_result_t rc = rnp_key_get_uid_handle_at(key, i, &raw); rc != RNP_SUCCESS) {
      return util::fail(libraryError(rc));
    }
    Uid uid(raw);
    std::uint32_t type = 0;
    bool valid = false;
    if (rnp_uid_get_type(uid.get(), &type) != RNP_SUCCESS || type != RNP_USER_ID) continue;
    if (rnp_uid_is_valid(uid.get(), &valid) != RNP_SUCCESS || !valid) continue;
    void* data = nullptr;
    std::size_t size = 0;
    if (const rnp_result_t rc = rnp_uid_get_data(uid.get(), &data, &size); rc != RNP_SUCCESS) {
      return util::fail(libraryError(rc));
    }
    Buffer owned(data);
    uids.emplace_back(static_cast<const char*>(data), size);
  }
  return uids;
}

util::Result<bool> carriesSecret(rnp_key_handle_t key) {
  bool secret = false;
  if (const rnp_result_t rc = rnp_key_have_secret(key, &secret); rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }
  if (secret) return true;
  std::size_t subkeys = 0;
  if (const rnp_result_t rc = rnp_key_get_subkey_count(key, &subkeys); rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }
  for (std::size_t i = 0; i < subkeys; ++i) {
    rnp_key_handle_t raw = nullptr;
    if (const rnp_result_t rc = rnp_key_get_subkey_at(key, i, &raw); rc != RNP_SUCCESS) {
      return util::fail(libraryError(rc));
    }
    Key sub(raw);
    if (const rnp_result_t rc = rnp_key_have_secret(sub.get(), &secret); rc != RNP_SUCCESS) {
      return util::fail(libraryError(rc));
    }
    if (secret) return true;
  }
  return false;
}

// The key with its subkeys as public key packets only, for VerifySignature.
util::Result<std::string> exportPublic(rnp_key_handle_t key) {
  rnp_output_t raw = nullptr;
  if (const rnp_result_t rc = rnp_output_to_memory(&raw, 0); rc != RNP_SUCCESS) return util::fail(libraryError(rc));
  Output out(raw);
  if (const rnp_result_t rc = rnp_key_export(key, out.get(), RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS);
      rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }
  std::uint8_t* buf = nullptr;
  std::size_t len = 0;
  if (const rnp_result_t rc = rnp_output_memory_get_buf(out.get(), &buf, &len, false); rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }
  return std::string(reinterpret_cast<const char*>(buf), len);
}

util::Result<Info> summarise(rnp_key_handle_t key) {
  Info info;

  char* fp = nullptr;
  if (const rnp_result_t rc = rnp_key_get_fprint(key, &fp); rc != RNP_SUCCESS) return util::fail(libraryError(rc));
  info.Fingerprint = takeString(fp);
  std::transform(info.Fingerprint.begin(), info.Fingerprint.end(), info.Fingerprint.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });

  VELLUM_TRY_ASSIGN(const auto id, algorithmId(key));
  info.Algorithm = algorithmName(id, key);

  std::uint32_t created = 0;
  if (const rnp_result_t rc = rnp_key_get_creation(key, &created); rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }
  info.Created = util::Time::fromUnix(created);

  if (const rnp_result_t rc = rnp_key_is_revoked(key, &info.Revoked); rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }

  std::size_t subkeys = 0;
  if (const rnp_result_t rc = rnp_key_get_subkey_count(key, &subkeys); rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }
  info.Subkeys = static_cast<int>(std::min<std::size_t>(subkeys, std::numeric_limits<int>::max()));

  if (id == 1 || id == 2 || id == 3 || id == 16 || id == 17) {
    std::uint32_t bits = 0;
    if (rnp_key_get_bits(key, &bits) == RNP_SUCCESS) {
      info.Bits = static_cast<int>(std::min<std::uint32_t>(bits, std::numeric_limits<int>::max()));
    }
  }

  VELLUM_TRY_ASSIGN(auto uids, boundUserIDs(key));
  std::optional<std::string> primary;
  char* rawPrimary = nullptr;
  if (rnp_key_get_primary_uid(key, &rawPrimary) == RNP_SUCCESS) {
    std::string candidate = takeString(rawPrimary);
    // Only a user ID that is itself listed can lead the list.
    if (std::find(uids.begin(), uids.end(), candidate) != uids.end()) primary = std::move(candidate);
  }
  std::vector<std::string> others;
  for (auto& uid : uids) {
    if (!primary || uid != *primary) others.push_back(std::move(uid));
  }
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());
  if (primary) {
    info.Name = nameComponent(*primary);
    info.UserIDs.push_back(*primary);
  }
  info.UserIDs.insert(info.UserIDs.end(), std::make_move_iterator(others.begin()),
                      std::make_move_iterator(others.end()));

  std::uint32_t lifetime = 0;
  if (rnp_key_get_expiration(key, &lifetime) == RNP_SUCCESS && lifetime > 0) {
    info.Expires = util::Time::fromUnix(static_cast<std::int64_t>(created) + lifetime);
  }

  VELLUM_TRY_ASSIGN(auto data, exportPublic(key));
  InfoAccess::setKeyData(info, std::move(data));
  return info;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Checks an armored detached signature against the single key in `keyData`
// whose primary fingerprint is `fingerprint`.
util::Status checkDetached(const std::string& keyData, const std::string& fingerprint, std::string_view message,
                           std::string_view signature) {
  VELLUM_TRY_ASSIGN(auto ring, readRing(keyData, RNP_LOAD_SAVE_PUBLIC_KEYS));
  ViewReader messageReader{message};
  VELLUM_TRY_ASSIGN(auto messageIn, viewInput(messageReader));
  ViewReader signatureReader{signature};
  VELLUM_TRY_ASSIGN(auto signatureIn, viewInput(signatureReader));

  rnp_op_verify_t rawOp = nullptr;
  if (const rnp_result_t rc = rnp_op_verify_detached_create(&rawOp, ring.ffi.get(), messageIn.get(), signatureIn.get());
      rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }
  VerifyOp op(rawOp);
  if (const rnp_result_t rc = rnp_op_verify_execute(op.get()); rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }

  std::size_t count = 0;
  if (const rnp_result_t rc = rnp_op_verify_get_signature_count(op.get(), &count); rc != RNP_SUCCESS) {
    return util::fail(libraryError(rc));
  }
  // The ring holds only this key, but the signer is still checked by name so
  // that a success can only mean this key or one of its subkeys signed.
  for (std::size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t sig = nullptr;
    if (rnp_op_verify_get_signature_at(op.get(), i, &sig) != RNP_SUCCESS) continue;
    if (rnp_op_verify_signature_get_status(sig) != RNP_SUCCESS) continue;
    rnp_key_handle_t rawSigner = nullptr;
    if (rnp_op_verify_signature_get_key(sig, &rawSigner) != RNP_SUCCESS || rawSigner == nullptr) continue;
    Key signer(rawSigner);
    bool isPrimary = false;
    if (rnp_key_is_primary(signer.get(), &isPrimary) != RNP_SUCCESS) continue;
    char* fp = nullptr;
    const rnp_result_t rc =
        isPrimary ? rnp_key_get_fprint(signer.get(), &fp) : rnp_key_get_primary_fprint(signer.get(), &fp);
    if (rc != RNP_SUCCESS) continue;
    std::string signerPrimary = takeString(fp);
    std::transform(signerPrimary.begin(), signerPrimary.end(), signerPrimary.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
    if (signerPrimary == fingerprint) return {};
  }
  return util::fail("no valid signature by this key");
}

}  // namespace

bool Info::Expired(const util::Time& now) const { return Expires.has_value() && now.after(*Expires); }

util::Status Info::VerifySignature(std::string_view message, std::string_view signature) const {
  // Refused before any of it is read.
  if (signature.size() > kMaxSignatureBytes) return util::fail("pgpkey: signature too large");
  const platform::QuietStderr quiet;
  if (auto checked = checkDetached(keyData_, Fingerprint, message, signature); !checked) {
    return util::failWrap("pgpkey: signature check failed", checked.error());
  }
  return {};
}

namespace {

// Parse without switching standard error: the caller holds a QuietStderr.
util::Result<Info> parseQuietly(std::string_view block) {
  auto ring = readRing(block, kPublicAndSecret);
  if (!ring) return util::failWrap("pgpkey", ring.error());
  if (ring->primaries.size() != 1)
    return util::fail(fmt::format("pgpkey: expected one key, found {}", ring->primaries.size()));

  auto key = locateByFingerprint(ring->ffi.get(), ring->primaries.front());
  if (!key) return util::failWrap("pgpkey", key.error());
  // A secret subkey would be published as surely as a secret primary key.
  const auto secret = carriesSecret(key->get());
  if (!secret) return util::failWrap("pgpkey", secret.error());
  if (*secret) return util::fail("pgpkey: this is a private key — publish the public key only");

  auto info = summarise(key->get());
  if (!info) return util::failWrap("pgpkey", info.error());
  return info;
}

// The checks made before any of the text reaches RNP; the armored block
// when they pass.
util::Result<std::string_view> armoredBlock(std::string_view text) {
  // Measured before trimming, so that padding cannot smuggle in a larger input.
  if (text.size() > kMaxKeyBytes) {
    return util::fail(fmt::format("pgpkey: key is larger than {} KiB — export it with --export-options export-minimal",
                                  kMaxKeyBytes / 1024));
  }
  const std::string_view block = util::trimSpace(text);
  if (!block.starts_with(kBeginMarker) || !block.ends_with(kEndMarker) || occurrences(block, kArmorBegin) != 1 ||
      occurrences(block, kArmorEnd) != 1) {
    return util::fail("pgpkey: expected exactly one ASCII-armored OpenPGP public key block");
  }
  return block;
}

}  // namespace

util::Result<Info> Parse(std::string_view text) {
  VELLUM_TRY_ASSIGN(auto block, armoredBlock(text));
  const platform::QuietStderr quiet;
  return parseQuietly(block);
}

std::vector<util::Result<Info>> ParseEach(const std::vector<std::string_view>& texts) {
  std::vector<util::Result<Info>> results(texts.size(), util::Result<Info>(util::fail("pgpkey: not read")));
  std::vector<std::string_view> blocks(texts.size());  // empty: refused before RNP
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto block = armoredBlock(texts[i]);
    if (block) {
      blocks[i] = *block;
    } else {
      results[i] = util::fail(block.error());
    }
  }
  if (texts.empty()) return results;

  // Each key gets its own RNP context, so keys are read side by side; RSA
  // keys dominate, since every self-signature check sets up the key's
  // arithmetic anew. The calling thread works too and waits for the others,
  // so that nothing but RNP runs while standard error is switched off.
  const platform::QuietStderr quiet;
  util::forEachIndex(texts.size(), util::kMaxHelperThreads, [&](std::size_t i) {
    if (!blocks[i].empty()) results[i] = parseQuietly(blocks[i]);
  });
  return results;
}

std::vector<Info> ParseAll(std::string_view data, std::size_t max) {
  std::vector<Info> infos;
  const platform::QuietStderr quiet;
  std::size_t pos = 0;
  while (infos.size() < max) {
    const std::size_t begin = data.find(kBeginMarker, pos);
    if (begin == std::string_view::npos) break;
    const std::size_t end = data.find(kEndMarker, begin);
    if (end == std::string_view::npos) break;
    const std::size_t stop = end + kEndMarker.size();
    pos = stop;
    auto ring = readRing(data.substr(begin, stop - begin), kPublicAndSecret);
    if (!ring) continue;  // unreadable blocks are skipped silently
    for (const auto& fingerprint : ring->primaries) {
      if (infos.size() >= max) break;
      auto key = locateByFingerprint(ring->ffi.get(), fingerprint);
      if (!key) continue;
      auto info = summarise(key->get());
      if (info) infos.push_back(std::move(*info));
    }
  }
  return infos;
}

util::Status CheckPolicy(const Info& info) {
  if (info.Algorithm == "DSA" || info.Algorithm == "ElGamal") {
    return util::fail(fmt::format("pgpkey: {} keys are not accepted", info.Algorithm));
  }
  constexpr int kMinRSABits = 3072;
  if (info.Algorithm == "RSA" && info.Bits < kMinRSABits) {
    return util::fail(fmt::format("pgpkey: RSA keys below {} bits are not accepted (got {})", kMinRSABits, info.Bits));
  }
  return {};
}

util::Status CheckUsable(const Info& info, const util::Time& now) {
  if (info.Revoked) return util::fail("pgpkey: key is revoked");
  if (info.Expired(now)) return util::fail("pgpkey: key expired on " + util::formatDate(info.Expires->utc()));
  return {};
}

std::string FormatFingerprint(std::string_view fingerprint) {
  std::string out;
  for (std::size_t i = 0; i < fingerprint.size(); i += 4) {
    if (i > 0) out += ' ';
    out += fingerprint.substr(i, 4);
  }
  return out;
}

}  // namespace pgpkey
