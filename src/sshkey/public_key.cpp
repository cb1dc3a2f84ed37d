/*
 * Decodes and encodes SSH public keys, verifies signatures and reads key lines as found in
 * authorized_keys. Binary keys pass through detail::decodePublicKey: PublicKey::parseWire calls it
 * before a key object is handed out, and verify calls it again on the stored bytes, as the object
 * does not keep the decoded fields. Text runs from parseAuthorizedKey through parseLine, which
 * steps over options, to parseKeyPart and on to parseWire. The curve table and the encoders also
 * serve the private key code, so both sides produce the same bytes.
 */
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <botan/bigint.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/ed25519.h>
#include <botan/hash.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>
#include <botan/sha2_32.h>
#include <botan/system_rng.h>
#include <fmt/format.h>

#include "sshkey/internal.h"
#include "sshkey/sshkey.h"
#include "sshkey/wire.h"
#include "util/base64.h"
#include "util/text.h"

namespace sshkey {
namespace detail {

namespace {
// Each entry holds the key type, the curve field, Botan's group name, the hash, the bytes per
// coordinate, and p and b in hex. A 521-bit coordinate takes 66 bytes. Pointers to the entries are
// handed out and stay valid because the table is static.
constexpr std::array<Curve, 3> kCurves{{
    {"ecdsa-sha2-nistp256", "nistp256", "secp256r1", "SHA-256", 32,
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B"},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", "SHA-384", 48,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF"},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", "SHA-512", 66,
     "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "51953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E1"
     "56193951EC7E937B1652C0BD3BB1BF073573DF883D2C34F1EF451FD46B503F00"},
}};

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

util::Error truncated() { return util::Error("sshkey: malformed public key: truncated field"); }

// A SEC1 uncompressed point that lies on the curve (and is not the identity).
util::Status checkPoint(const Curve& curve, std::string_view point) {
  // For nistp256 the length is 1 + 2 * 32 = 65. The length is tested first, so front() is not
  // called on an empty view, and the one-byte encoding of the identity fails there too.
  if (point.size() != 1 + 2 * curve.fieldBytes || point.front() != '\x04') {
    return util::fail(fmt::format("sshkey: invalid {} point", curve.ident));
  }
  // y^2 = x^3 - 3x + b (mod p), with x and y below p, in plain big-integer
  // arithmetic: building the library's group for a curve precomputes
  // multiples of its base point, which costs far more than this check, and
  // a keyset may hold many keys.
  const Botan::BigInt p("0x" + std::string(curve.prime));
  const Botan::BigInt b("0x" + std::string(curve.b));
  // Skips the format byte; y follows directly after x.
  const Botan::BigInt x(bytes(point) + 1, curve.fieldBytes);
  const Botan::BigInt y(bytes(point) + 1 + curve.fieldBytes, curve.fieldBytes);
  // Without this bound x and x + p would satisfy the equation alike, and one point could be
  // written in two ways.
  if (x >= p || y >= p) return util::fail(fmt::format("sshkey: invalid {} point", curve.ident));
  // 3p - 3x keeps the right side positive before the reduction.
  const Botan::BigInt right = (x * x * x + b + 3 * p - 3 * x) % p;
  if ((y * y) % p != right) return util::fail(fmt::format("sshkey: invalid {} point", curve.ident));
  return {};
}
}  // namespace

// Null for security key types as well; decodePublicKey relies on that to recognise sk-ecdsa.
const Curve* curveByKeyType(std::string_view type) {
  for (const auto& c : kCurves) {
    if (c.keyType == type) return &c;
  }
  return nullptr;
}

const Curve* curveByIdent(std::string_view ident) {
  for (const auto& c : kCurves) {
    if (c.ident == ident) return &c;
  }
  return nullptr;
}

Botan::RandomNumberGenerator& systemRng() { return Botan::system_rng(); }

// Shortest big-endian form: 65537 becomes 01 00 01, and zero becomes an empty string.
std::string toBytes(const Botan::BigInt& n) {
  std::string out(n.bytes(), '\0');
  n.binary_encode(reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

// Expects r and s in halves of equal width, as IEEE_1363 gives them: 64 bytes split at 32.
std::string ecdsaSignatureToSsh(const std::vector<std::uint8_t>& fixed) {
  std::string_view all(reinterpret_cast<const char*>(fixed.data()), fixed.size());
  std::string out;
  putMpint(out, all.substr(0, all.size() / 2));
  putMpint(out, all.substr(all.size() / 2));
  return out;
}

std::string encodeEd25519(std::string_view pub) {
  std::string out;
  putString(out, "ssh-ed25519");
  putString(out, pub);
  return out;
}

std::string encodeRsa(std::string_view e, std::string_view n) {
  std::string out;
  putString(out, "ssh-rsa");
  putMpint(out, e);
  putMpint(out, n);
  return out;
}

// The curve is written twice, inside the key type and as a field of its own; decodePublicKey
// insists that the two agree.
std::string encodeEcdsa(const Curve& curve, std::string_view point) {
  std::string out;
  putString(out, curve.keyType);
  putString(out, curve.ident);
  putString(out, point);
  return out;
}

// Accepts a blob only if its fields fill it exactly. The result owns copies of the values it
// keeps, so wire need not outlive the call.
util::Result<KeyFields> decodePublicKey(std::string_view wire) {
  WireReader r(wire);
  std::string_view type;
  if (!r.readString(type)) return util::fail(truncated());
  KeyFields k;
  k.type = std::string(type);

  if (type == "ssh-ed25519" || type == "sk-ssh-ed25519@openssh.com") {
    std::string_view pub;
    if (!r.readString(pub)) return util::fail(truncated());
    if (pub.size() != 32) return util::fail("sshkey: invalid ed25519 public key length");
    k.ed25519 = std::string(pub);
    // The security key variant adds the application string, whose hash enters the signed data.
    if (type != "ssh-ed25519") {
      std::string_view app;
      if (!r.readString(app)) return util::fail(truncated());
      k.application = std::string(app);
    }
  } else if (type == "ssh-rsa") {
    std::string_view e, n;
    if (!r.readMpint(e) || !r.readMpint(n)) return util::fail(truncated());
    // An mpint of zero has an empty magnitude, and neither value may be zero.
    if (e.empty() || n.empty()) return util::fail("sshkey: invalid RSA public key");
    k.rsaE = std::string(e);
    k.rsaN = std::string(n);
  } else if (const Curve* curve = curveByKeyType(type);
             curve != nullptr || type == "sk-ecdsa-sha2-nistp256@openssh.com") {
    // sk-ecdsa-sha2-nistp256 has no entry in the table, so its curve is filled in here.
    if (curve == nullptr) curve = curveByIdent("nistp256");
    std::string_view ident, point;
    if (!r.readString(ident) || !r.readString(point)) return util::fail(truncated());
    if (ident != curve->ident) {
      return util::fail(
          fmt::format("sshkey: curve {} does not match key type {}", util::quote(ident), util::quote(type)));
    }
    // Runs when the key is parsed, so a point off the curve never becomes a PublicKey.
    VELLUM_TRY(checkPoint(*curve, point));
    k.curve = curve;
    k.point = std::string(point);
    // curve is no longer null for a security key by now, so the table is asked again.
    if (curveByKeyType(type) == nullptr) {
      std::string_view app;
      if (!r.readString(app)) return util::fail(truncated());
      k.application = std::string(app);
    }
  } else if (type == "ssh-dss") {
    // Read only to check the layout: nothing is kept, so a DSA key can be listed but verifyFields
    // has no branch for it.
    std::string_view p, q, g, y;
    if (!r.readMpint(p) || !r.readMpint(q) || !r.readMpint(g) || !r.readMpint(y)) return util::fail(truncated());
  } else {
    return util::fail(fmt::format("sshkey: unsupported key type {}", util::quote(type)));
  }
  // The fingerprint covers the whole blob, so extra bytes would give one key any number of
  // fingerprints.
  if (!r.empty()) return util::fail("sshkey: malformed public key: trailing bytes");
  return k;
}

}  // namespace detail

using detail::bytes;

// rest goes last and without a length, so parseSignature can take whatever remains. In a security
// key signature it holds the flags and the counter.
std::string marshalSignature(const Signature& sig) {
  std::string out;
  putString(out, sig.format);
  putString(out, sig.blob);
  out.append(sig.rest);
  return out;
}

// Takes a remainder of any length; verifyFields decides whether the key type allows one.
util::Result<Signature> parseSignature(std::string_view wire) {
  WireReader r(wire);
  std::string_view format, blob;
  if (!r.readString(format) || !r.readString(blob)) return util::fail("sshkey: malformed signature: truncated field");
  return Signature{std::string(format), std::string(blob), std::string(r.rest())};
}

util::Result<PublicKey> PublicKey::parseWire(std::string_view wire) {
  VELLUM_TRY_ASSIGN(const auto fields, detail::decodePublicKey(wire));
  PublicKey key;
  key.type_ = fields.type;
  // Keeps the exact bytes that were decoded, so the fingerprint and the key line repeat the input
  // and not a new encoding of it.
  key.wire_ = std::string(wire);
  // Counts the bits of the number itself, so leading zero bytes do not add to the size.
  if (key.type_ == "ssh-rsa") key.rsaBits_ = Botan::BigInt(bytes(fields.rsaN), fields.rsaN.size()).bits();
  return key;
}

// The hash object itself rather than one looked up by name: a large keyset
// has thousands of keys, and the look-up costs more than the hash.
std::string PublicKey::fingerprint() const {
  Botan::SHA_256 sha;
  sha.update(bytes(wire_), wire_.size());
  std::array<std::uint8_t, 32> digest{};
  sha.final(digest.data());
  std::string out = "SHA256:";
  // The 32-byte digest becomes 43 characters, without the closing "=".
  out += util::base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                            util::Padding::without);
  return out;
}

std::string PublicKey::authorizedKey() const { return type_ + " " + util::base64Encode(wire_); }

namespace {

util::Error mismatch(std::string_view format, std::string_view type) {
  return util::Error(
      fmt::format("sshkey: signature algorithm {} does not suit key type {}", util::quote(format), util::quote(type)));
}

util::Error invalid() { return util::Error("sshkey: invalid signature"); }

// Applied when a signature is checked; parsing a larger key succeeds.
constexpr std::size_t kMaxRsaBits = 16384;

// The format matters for ECDSA, where IEEE_1363 means r and s side by side at fixed width, as
// ecdsaFixed builds them. Exceptions from Botan are left to PublicKey::verify.
util::Status check(const Botan::Public_Key& key, const std::string& padding, std::string_view data,
                   const std::vector<std::uint8_t>& sig, Botan::Signature_Format format = Botan::IEEE_1363) {
  Botan::PK_Verifier verifier(key, padding, format);
  if (!verifier.verify_message(bytes(data), data.size(), sig.data(), sig.size())) return util::fail(invalid());
  return {};
}

std::vector<std::uint8_t> toVector(std::string_view s) { return {s.begin(), s.end()}; }

// ECDSA r and s as SSH mpints, each at most the group order's size.
util::Result<std::vector<std::uint8_t>> ecdsaFixed(std::string_view blob, std::size_t orderBytes) {
  WireReader r(blob);
  std::string_view rr, ss;
  if (!r.readMpint(rr) || !r.readMpint(ss) || !r.empty()) return util::fail("sshkey: malformed ECDSA signature");
  // Empty means zero, which is no valid r or s. The upper bound keeps the copies below inside the
  // buffer.
  if (rr.empty() || ss.empty() || rr.size() > orderBytes || ss.size() > orderBytes) return util::fail(invalid());
  // Each half is aligned right over zeros: with a 32-byte order a 31-byte r starts at offset 1,
  // and s ends at offset 64.
  std::vector<std::uint8_t> fixed(2 * orderBytes, 0);
  std::copy(rr.begin(), rr.end(), fixed.begin() + static_cast<std::ptrdiff_t>(orderBytes - rr.size()));
  std::copy(ss.begin(), ss.end(), fixed.end() - static_cast<std::ptrdiff_t>(ss.size()));
  return fixed;
}

std::string sha256(std::string_view data) {
  auto h = Botan::HashFunction::create_or_throw("SHA-256");
  h->update(bytes(data), data.size());
  auto d = h->final_stdvec();
  return {d.begin(), d.end()};
}

// Security keys sign SHA-256(application) || flags || counter || SHA-256(data).
util::Result<std::string> securityKeyData(const detail::KeyFields& k, std::string_view data, std::string_view rest) {
  // One byte of flags and four of counter, so the result is always 32 + 5 + 32 = 69 bytes.
  if (rest.size() != 5) return util::fail("sshkey: malformed security key signature");
  std::string out = sha256(k.application);
  out.append(rest);
  out.append(sha256(data));
  return out;
}

// The signature format is matched to the key type before any cryptography. May throw out of Botan;
// verify catches that.
util::Status verifyFields(const detail::KeyFields& k, std::string_view data, const Signature& sig) {
  const std::string& t = k.type;
  if (t == "ssh-ed25519" || t == "sk-ssh-ed25519@openssh.com") {
    if (sig.format != t) return util::fail(mismatch(sig.format, t));
    if (sig.blob.size() != 64) return util::fail(invalid());
    std::string signedData(data);
    if (t == "ssh-ed25519") {
      // A plain key signs the data alone, so bytes in rest would be covered by nothing and are
      // refused.
      if (!sig.rest.empty()) return util::fail(invalid());
    } else {
      // Replaces the copy of the data with what the token signed.
      VELLUM_TRY_ASSIGN(signedData, securityKeyData(k, data, sig.rest));
    }
    Botan::Ed25519_PublicKey key(bytes(k.ed25519), k.ed25519.size());
    return check(key, "Pure", signedData, toVector(sig.blob));
  }
  if (t == "ssh-rsa") {
    // One RSA key type serves three formats, so here the signature names the hash. SHA-160 is
    // Botan's name for SHA-1.
    std::string padding;
    if (sig.format == "rsa-sha2-256") {
      padding = "EMSA3(SHA-256)";
    } else if (sig.format == "rsa-sha2-512") {
      padding = "EMSA3(SHA-512)";
    } else if (sig.format == "ssh-rsa") {
      padding = "EMSA3(SHA-160)";
    } else {
      return util::fail(mismatch(sig.format, t));
    }
    if (!sig.rest.empty()) return util::fail(invalid());
    Botan::BigInt n(bytes(k.rsaN), k.rsaN.size());
    Botan::BigInt e(bytes(k.rsaE), k.rsaE.size());
    // The key comes from the signature itself, before anyone trusts it: a huge
    // modulus or exponent would make the check run for minutes. The bounds
    // are those of OpenSSH and OpenSSL.
    if (n.bits() > kMaxRsaBits || (n.bits() > 3072 && e.bits() > 64)) {
      return util::fail(fmt::format("sshkey: RSA key of {} bits is too large to check", n.bits()));
    }
    const std::size_t modBytes = n.bytes();
    // The upper bound also keeps the subtraction below from wrapping.
    if (sig.blob.empty() || sig.blob.size() > modBytes) return util::fail(invalid());
    // Signers may drop leading zero bytes; the check wants the modulus length.
    std::vector<std::uint8_t> s(modBytes - sig.blob.size(), 0);
    s.insert(s.end(), sig.blob.begin(), sig.blob.end());
    Botan::RSA_PublicKey key(n, e);
    return check(key, padding, data, s);
  }
  if (k.curve != nullptr) {
    if (sig.format != t) return util::fail(mismatch(sig.format, t));
    Botan::EC_Group group{std::string(k.curve->group)};
    // The order takes 32, 48 or 66 bytes, depending on the curve.
    VELLUM_TRY_ASSIGN(const auto fixed, ecdsaFixed(sig.blob, group.get_order_bytes()));
    std::string signedData(data);
    if (t == "sk-ecdsa-sha2-nistp256@openssh.com") {
      VELLUM_TRY_ASSIGN(signedData, securityKeyData(k, data, sig.rest));
    } else if (!sig.rest.empty()) {
      return util::fail(invalid());
    }
    Botan::ECDSA_PublicKey key(group, group.OS2ECP(bytes(k.point), k.point.size()));
    return check(key, fmt::format("EMSA1({})", k.curve->hash), signedData, fixed);
  }
  return util::fail(fmt::format("sshkey: signatures of {} keys are not supported", t));
}

}  // namespace

util::Status PublicKey::verify(std::string_view data, const Signature& sig) const {
  // Decodes the stored blob anew. It passed once in parseWire, so a failure is not expected here.
  VELLUM_TRY_ASSIGN(const auto fields, detail::decodePublicKey(wire_));
  try {
    return verifyFields(fields, data, sig);
  } catch (const std::exception&) {
    // An exception counts as a signature that does not verify, so the caller has a single kind of
    // failure to handle.
    return util::fail(invalid());
  }
}

namespace {

// Must list the types that decodePublicKey accepts: parseLine takes an unknown first word for key
// options.
bool isKeyType(std::string_view t) {
  return t == "ssh-ed25519" || t == "ssh-rsa" || t == "ssh-dss" || t == "sk-ssh-ed25519@openssh.com" ||
         t == "sk-ecdsa-sha2-nistp256@openssh.com" || detail::curveByKeyType(t) != nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Returns the first word and moves s past it and the blanks behind it: "ssh-rsa  AAAA me" leaves
// "AAAA me". A leading blank would give an empty word, so callers pass trimmed text.
std::string_view nextToken(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && !isBlank(s[i])) ++i;
  std::string_view tok = s.substr(0, i);
  s.remove_prefix(i);
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return tok;
}

// "TYPE BASE64 [COMMENT]".
util::Result<AuthorizedKey> parseKeyPart(std::string_view s) {
  std::string_view type = nextToken(s);
  if (!isKeyType(type)) return util::fail(fmt::format("sshkey: unsupported key type {}", util::quote(type)));
  std::string_view encoded = nextToken(s);
  if (encoded.empty()) return util::fail("sshkey: missing key data after the key type");
  auto wire = util::base64Decode(encoded);
  if (!wire) return util::failWrap("sshkey: bad base64 in public key", wire.error());
  VELLUM_TRY_ASSIGN(auto key, PublicKey::parseWire(*wire));
  // The type before the base64 is only a label; the one inside the blob is what verification uses,
  // so the two must agree.
  if (key.type() != type) {
    return util::fail(fmt::format("sshkey: key type {} does not match the key data ({})", util::quote(type),
                                  util::quote(key.type())));
  }
  // The rest of the line is the comment, which may hold blanks or be empty.
  return AuthorizedKey{std::move(key), std::string(util::trimSpace(s))};
}

// Key files that people hand over in place of a public key line, named, so
// that the error does not call their first word an option or a key type.
std::optional<util::Error> notAKeyLine(std::string_view line, std::string_view firstToken) {
  if (firstToken.ends_with("-cert-v01@openssh.com")) {
    return util::Error(
        fmt::format("sshkey: {} is an OpenSSH certificate, which is not accepted: use the public key it certifies",
                    util::quote(firstToken)));
  }
  if (line.starts_with("---- BEGIN SSH2 PUBLIC KEY ----")) {
    return util::Error("sshkey: an RFC 4716 public key file is not accepted: convert it with ssh-keygen -i -f FILE");
  }
  return std::nullopt;
}

util::Result<AuthorizedKey> parseLine(std::string_view line) {
  // nextToken eats its argument, so the look ahead works on a copy and parseKeyPart still gets the
  // full line.
  std::string_view probe = line;
  const std::string_view first = nextToken(probe);
  if (isKeyType(first)) return parseKeyPart(line);
  // Asked before the option scan, which would otherwise take the first word of such a file for
  // options.
  if (auto e = notAKeyLine(line, first)) return util::fail(*e);
  // Options come first; quoted values may hold blanks, commas and \" escapes.
  bool quoted = false;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    char c = line[i];
    // Steps over the escaped character, so in command="a \"b\" c" the inner quotes do not end the
    // value, and the scan stops at the blank after the last one.
    if (quoted && c == '\\' && i + 1 < line.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && isBlank(c)) {
      break;
    }
  }
  if (quoted) return util::fail("sshkey: unterminated quote in key options");
  // If no blank was found, i is the length of the line and rest is empty: options alone are not a
  // key.
  std::string_view rest = util::trimSpace(line.substr(i));
  if (rest.empty()) return util::fail("sshkey: no key found");
  return parseKeyPart(rest);
}

}  // namespace

util::Result<AuthorizedKey> parseAuthorizedKey(std::string_view text) {
  // Remembers the first failure. It is reported only if no later line parses, so a bad line before
  // a good one does no harm.
  std::optional<util::Error> firstError;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a line break; the whole remainder is then removed, which ends the
    // loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    line = util::trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    auto parsed = parseLine(line);
    if (parsed) return parsed;
    if (!firstError) firstError = parsed.error();
  }
  if (firstError) return util::fail(*firstError);
  return util::fail("sshkey: no key found");
}

// The default for signers that do not override it: it fails with the requested name instead of
// signing with another algorithm.
util::Result<Signature> Signer::signWithAlgorithm(std::string_view, std::string_view algorithm) {
  return util::fail(
      fmt::format("sshkey: this signer cannot sign with a chosen algorithm ({})", util::quote(algorithm)));
}

}  // namespace sshkey
