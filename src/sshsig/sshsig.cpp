/*
 * Makes and checks detached signatures over a message under a namespace. The key signs a small
 * structure holding the namespace and the message's digest, not the message itself. Signing hashes
 * the message, signs that structure, packs key, namespace and signature into a binary blob and
 * wraps it as text. Checking unwraps and splits the blob, rebuilds the same structure from its
 * fields and the caller's message, and tests the signature against it. Both directions share one
 * builder for the signed bytes, so a change to its layout invalidates signatures already made.
 */
#include "sshsig/sshsig.h"

#include <botan/hash.h>
#include <fmt/format.h>

#include "sshkey/wire.h"
#include "util/base64.h"
#include "util/text.h"

namespace sshsig {
namespace {

constexpr std::string_view kMagic = "SSHSIG";
constexpr std::string_view kBegin = "-----BEGIN SSH SIGNATURE-----";
constexpr std::string_view kEnd = "-----END SSH SIGNATURE-----";
constexpr std::size_t kLineWidth = 70;

// Signed data: magic, namespace, reserved, hash algorithm, digest.
std::string signedData(std::string_view ns, std::string_view reserved, std::string_view hashAlg,
                       std::string_view digest) {
  // The magic goes in raw, while each later field carries its length. Field boundaries are thus
  // part of what is signed: "ab" then "c" gives other bytes than "a" then "bc".
  std::string out(kMagic);
  sshkey::putString(out, ns);
  sshkey::putString(out, reserved);
  sshkey::putString(out, hashAlg);
  sshkey::putString(out, digest);
  return out;
}

// The views point into the bytes given to decodeBlob, so that buffer must outlive the Blob.
struct Blob {
  std::uint32_t version = 0;
  std::string_view publicKey;
  std::string_view ns;
  std::string_view reserved;
  std::string_view hashAlg;
  std::string_view signature;
};

// The fields after the magic, with nothing left over.
util::Result<Blob> decodeBlob(std::string_view data) {
  sshkey::WireReader r(data);
  Blob b;
  if (!r.readUint32(b.version)) return util::fail("truncated version");
  if (!r.readString(b.publicKey)) return util::fail("truncated public key field");
  if (!r.readString(b.ns)) return util::fail("truncated namespace field");
  if (!r.readString(b.reserved)) return util::fail("truncated reserved field");
  if (!r.readString(b.hashAlg)) return util::fail("truncated hash algorithm field");
  if (!r.readString(b.signature)) return util::fail("truncated signature field");
  if (!r.empty()) return util::fail(fmt::format("{} bytes left over after the signature field", r.rest().size()));
  return b;
}

bool isArmorSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

// Names match exactly, so "SHA256" fails. The result is raw bytes, not hex: 32 for sha256, 64 for
// sha512.
util::Result<std::string> hashMessage(std::string_view algorithm, std::string_view message) {
  const char* name = nullptr;
  if (algorithm == "sha256") {
    name = "SHA-256";
  } else if (algorithm == "sha512") {
    name = "SHA-512";
  } else {
    return util::fail(fmt::format("sshsig: unsupported hash algorithm {}", util::quote(algorithm)));
  }
  auto hash = Botan::HashFunction::create_or_throw(name);
  hash->update(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  auto digest = hash->final_stdvec();
  return std::string(digest.begin(), digest.end());
}

std::string armor(std::string_view blob) {
  std::string b64 = util::base64Encode(blob);
  std::string out;
  // Room for the line feeds: 100 base64 characters need two for their lines and two for the
  // markers, and 100 / 70 + 4 reserves five.
  out.reserve(b64.size() + b64.size() / kLineWidth + kBegin.size() + kEnd.size() + 4);
  out.append(kBegin);
  out.push_back('\n');
  // append stops at the end of the string, so 100 characters give lines of 70 and 30. An empty
  // blob gives no line between the markers.
  for (std::size_t i = 0; i < b64.size(); i += kLineWidth) {
    out.append(b64, i, kLineWidth);
    out.push_back('\n');
  }
  out.append(kEnd);
  out.push_back('\n');
  return out;
}

util::Result<std::string> dearmor(std::string_view armored) {
  std::string_view text = util::trimSpace(armored);
  // The length test comes first: it keeps the subtraction below from wrapping and the two markers
  // from overlapping.
  if (text.size() < kBegin.size() + kEnd.size() || text.substr(0, kBegin.size()) != kBegin ||
      text.substr(text.size() - kEnd.size()) != kEnd) {
    return util::fail("sshsig: not an armored SSH signature");
  }
  text = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
  std::string b64;
  b64.reserve(text.size());
  // Line width is not checked, and CRLF text works too; any other stray character is left for the
  // base64 decoder.
  for (char c : text) {
    if (!isArmorSpace(c)) b64.push_back(c);
  }
  auto blob = util::base64Decode(b64);
  if (!blob) return util::failWrap("sshsig: bad base64 in armored signature", blob.error());
  return std::move(*blob);
}

util::Result<std::string> Sign(sshkey::Signer& signer, std::string_view message, std::string_view ns) {
  if (ns.empty()) return util::fail("sshsig: namespace must not be empty");
  VELLUM_TRY_ASSIGN(const auto digest, hashMessage("sha512", message));
  const std::string data = signedData(ns, "", "sha512", digest);

  const sshkey::PublicKey& pub = signer.publicKey();
  // Verify refuses "ssh-rsa" signatures, so an RSA signer that offers a choice is told to use
  // SHA-512.
  auto sig = signer.canChooseAlgorithm() && pub.type() == "ssh-rsa" ? signer.signWithAlgorithm(data, "rsa-sha2-512")
                                                                    : signer.sign(data);
  if (!sig) return util::failWrap("sshsig: signing failed", sig.error());

  // Namespace, reserved field and hash name must equal those passed to signedData above, because
  // Verify rebuilds the signed bytes from this blob.
  std::string blob(kMagic);
  sshkey::putUint32(blob, 1);
  sshkey::putString(blob, pub.wire());
  sshkey::putString(blob, ns);
  sshkey::putString(blob, "");
  sshkey::putString(blob, "sha512");
  sshkey::putString(blob, sshkey::marshalSignature(*sig));
  return armor(blob);
}

util::Result<sshkey::PublicKey> Verify(std::string_view armored, std::string_view message, std::string_view ns) {
  // Owns the decoded bytes that every view below refers to.
  VELLUM_TRY_ASSIGN(const auto raw, dearmor(armored));
  std::string_view data = raw;
  if (data.size() < kMagic.size() || data.substr(0, kMagic.size()) != kMagic) {
    return util::fail("sshsig: missing SSHSIG magic preamble");
  }
  auto blob = decodeBlob(data.substr(kMagic.size()));
  if (!blob) return util::failWrap("sshsig: malformed signature blob", blob.error());
  if (blob->version != 1) return util::fail(fmt::format("sshsig: unsupported version {}", blob->version));
  // Keeps a signature made for one purpose from being accepted for another, even with the same key
  // and message.
  if (blob->ns != ns) {
    return util::fail(fmt::format("sshsig: namespace mismatch: signature is for {}, expected {}", util::quote(blob->ns),
                                  util::quote(ns)));
  }
  auto key = sshkey::PublicKey::parseWire(blob->publicKey);
  if (!key) return util::failWrap("sshsig: bad embedded public key", key.error());
  VELLUM_TRY_ASSIGN(const auto digest, hashMessage(blob->hashAlg, message));
  // The reserved field is taken as found, not required to be empty; being signed, it cannot be
  // altered without failing the check below.
  const std::string rebuilt = signedData(blob->ns, blob->reserved, blob->hashAlg, digest);
  auto sig = sshkey::parseSignature(blob->signature);
  if (!sig) return util::failWrap("sshsig: malformed inner signature", sig.error());
  // This tests the signature's algorithm, not the key type of the same name: an RSA key with
  // "rsa-sha2-256" passes. PublicKey::verify would accept "ssh-rsa", so the refusal has to happen
  // here.
  if (sig->format == "ssh-rsa") return util::fail("sshsig: legacy ssh-rsa (SHA-1) signatures are not accepted");
  if (!key->verify(rebuilt, *sig)) return util::fail("sshsig: signature does not verify");
  return std::move(*key);
}

}  // namespace sshsig
