/*
 * Turns the text of a PEM-armoured private key into a Signer. decodePem strips the armour, and
 * parseAny sends the bytes by label either to the openssh-key-v1 parser or to the PKCS#1, SEC1 and
 * PKCS#8 loaders. Both routes end in makeSigner, which pairs the Botan key with a PublicKey parsed
 * from wire bytes rebuilt out of the private key. The passphrase travels as a pointer, where null
 * means that none was given. What can be checked without a passphrase is checked before its
 * absence is reported, and exceptions from Botan are turned into error results on the way out.
 */
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <botan/aead.h>
#include <botan/asn1_obj.h>
#include <botan/base64.h>
#include <botan/bcrypt_pbkdf.h>
#include <botan/ber_dec.h>
#include <botan/cipher_mode.h>
#include <botan/data_src.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/ed25519.h>
#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/mac.h>
#include <botan/mem_ops.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>
#include <botan/stream_cipher.h>
#include <fmt/format.h>

#include "sshkey/internal.h"
#include "sshkey/sshkey.h"
#include "sshkey/wire.h"
#include "util/text.h"

namespace sshkey {
namespace {

using Secret = Botan::secure_vector<std::uint8_t>;

// Borrows without copying: the pointer lives no longer than the characters behind the view.
const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
std::string_view view(const Secret& s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }
std::string_view view(const std::vector<std::uint8_t>& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}
// Reads unsigned big-endian bytes. An empty magnitude becomes zero, which the RSA and ECDSA
// branches of parsePrivateSection turn down.
Botan::BigInt bigint(std::string_view magnitude) { return Botan::BigInt(bytes(magnitude), magnitude.size()); }

// Shared by the places where a wrong passphrase shows: a failed tag, unequal check integers, bad
// padding or DER that does not parse.
util::Error wrongPassphrase() { return util::Error("sshkey: incorrect passphrase"); }
// Attaches PassphraseMissing, so that a caller can tell this failure from a malformed file without
// reading the message.
util::Error needPassphrase() {
  return util::Error("sshkey: this private key is passphrase protected", std::make_shared<PassphraseMissing>());
}
util::Error corrupt(std::string_view what) {
  return util::Error(fmt::format("sshkey: malformed private key: {}", what));
}

// Selects the padding and the signature encoding in FileSigner::signAs.
enum class Kind { ed25519, rsa, ecdsa };

// A signer over a private key held by Botan.
class FileSigner final : public Signer {
 public:
  // Checks nothing: the caller must pass two halves of one pair and the kind that fits them. The
  // curve is read only for ECDSA and may be null otherwise.
  FileSigner(PublicKey pub, std::unique_ptr<Botan::Private_Key> key, Kind kind, const detail::Curve* curve)
      : pub_(std::move(pub)), key_(std::move(key)), kind_(kind), curve_(curve) {}

  const PublicKey& publicKey() const override { return pub_; }
  bool canChooseAlgorithm() const override { return kind_ == Kind::rsa; }

  // An RSA key's type, ssh-rsa, is also the name of the SHA-1 signature format, so it cannot serve
  // as the algorithm here. For the other kinds the key type and the algorithm share one name.
  util::Result<Signature> sign(std::string_view data) override {
    if (kind_ == Kind::rsa) return signWithAlgorithm(data, "rsa-sha2-512");
    return signAs(data, pub_.type());
  }

  util::Result<Signature> signWithAlgorithm(std::string_view data, std::string_view algorithm) override {
    // The test depends on the kind: an RSA key asked for "ssh-rsa" is refused although that is its
    // type, while an Ed25519 key takes nothing but "ssh-ed25519".
    if (kind_ == Kind::rsa ? (algorithm != "rsa-sha2-256" && algorithm != "rsa-sha2-512") : algorithm != pub_.type()) {
      return util::fail(
          fmt::format("sshkey: cannot sign with algorithm {} using a {} key", util::quote(algorithm), pub_.type()));
    }
    return signAs(data, algorithm);
  }

 private:
  // Expects an algorithm that the two public methods have already matched to the key. The Botan
  // signer is built anew for each call, so no state passes from one signature to the next.
  util::Result<Signature> signAs(std::string_view data, std::string_view algorithm) {
    try {
      auto& rng = detail::systemRng();
      switch (kind_) {
        case Kind::ed25519: {
          // "Pure" signs the message itself, not a digest of it; PublicKey::verify must use the
          // same name.
          Botan::PK_Signer signer(*key_, rng, "Pure");
          auto sig = signer.sign_message(bytes(data), data.size(), rng);
          return Signature{std::string(algorithm), std::string(view(sig)), ""};
        }
        case Kind::rsa: {
          // Only two names can arrive here for RSA, so whatever is not rsa-sha2-256 is
          // rsa-sha2-512.
          Botan::PK_Signer signer(*key_, rng, algorithm == "rsa-sha2-256" ? "EMSA3(SHA-256)" : "EMSA3(SHA-512)");
          auto sig = signer.sign_message(bytes(data), data.size(), rng);
          return Signature{std::string(algorithm), std::string(view(sig)), ""};
        }
        case Kind::ecdsa: {
          // IEEE_1363 yields r and s as two halves of equal width, 32 + 32 bytes for nistp256.
          // ecdsaSignatureToSsh cuts the result in the middle, which a DER signature would not
          // survive.
          Botan::PK_Signer signer(*key_, rng, fmt::format("EMSA1({})", curve_->hash), Botan::IEEE_1363);
          auto sig = signer.sign_message(bytes(data), data.size(), rng);
          return Signature{std::string(algorithm), detail::ecdsaSignatureToSsh(sig), ""};
        }
      }
    } catch (const std::exception& e) {
      return util::fail(fmt::format("sshkey: signing failed: {}", e.what()));
    }
    // Reached only by a kind_ outside the enumerators, since each case returns.
    return util::fail("sshkey: signing failed");
  }

  PublicKey pub_;
  std::unique_ptr<Botan::Private_Key> key_;
  Kind kind_;
  // Points into the static curve table, so it is not owned; null for Ed25519 and RSA.
  const detail::Curve* curve_;
};

// Sends the rebuilt blob through PublicKey::parseWire, so the public half passes the same checks
// as one read from a key line, the curve equation included. On failure the private key is
// destroyed with its unique_ptr.
util::Result<std::unique_ptr<Signer>> makeSigner(std::string_view wire, std::unique_ptr<Botan::Private_Key> key,
                                                 Kind kind, const detail::Curve* curve) {
  VELLUM_TRY_ASSIGN(auto pub, PublicKey::parseWire(wire));
  return std::unique_ptr<Signer>(std::make_unique<FileSigner>(std::move(pub), std::move(key), kind, curve));
}

// Signers for keys Botan decoded from PEM or PKCS#8.
util::Result<std::unique_ptr<Signer>> fromBotanKey(std::unique_ptr<Botan::Private_Key> key) {
  // The casts only borrow the object. The public blob is copied out first, because the move then
  // gives the key away.
  if (auto* ed = dynamic_cast<Botan::Ed25519_PrivateKey*>(key.get())) {
    std::string pub = detail::encodeEd25519(view(ed->get_public_key()));
    return makeSigner(pub, std::move(key), Kind::ed25519, nullptr);
  }
  if (auto* rsa = dynamic_cast<Botan::RSA_PrivateKey*>(key.get())) {
    // encodeRsa takes e before n, the order of an ssh-rsa blob; the private section of an OpenSSH
    // file holds n first.
    std::string pub = detail::encodeRsa(detail::toBytes(rsa->get_e()), detail::toBytes(rsa->get_n()));
    return makeSigner(pub, std::move(key), Kind::rsa, nullptr);
  }
  if (auto* ec = dynamic_cast<Botan::ECDSA_PrivateKey*>(key.get())) {
    // PKCS#8 may carry the public point, which Botan takes as it is: it must
    // be the scalar's, or the signer would name a key it cannot sign for.
    const Botan::BigInt& x = ec->private_value();
    // A private scalar lies in 1 to order - 1. Zero would give the point at infinity, and a value
    // at or above the order would repeat a smaller one.
    if (x.is_zero() || x >= ec->domain().get_order()) return util::fail(corrupt("bad ECDSA private scalar"));
    // Built from the curve and the scalar alone, the second key has a point that Botan computed,
    // which makes the comparison meaningful.
    if (Botan::ECDSA_PrivateKey(detail::systemRng(), ec->domain(), x).public_point() != ec->public_point()) {
      return util::fail(corrupt("ECDSA public point does not match"));
    }
    // Matches the curve by OID against the three that SSH names. A key over another curve, such as
    // secp256k1, runs through the loop to the error below it.
    for (std::string_view ident : {"nistp256", "nistp384", "nistp521"}) {
      const detail::Curve* curve = detail::curveByIdent(ident);
      if (Botan::EC_Group(std::string(curve->group)).get_curve_oid() != ec->domain().get_curve_oid()) continue;
      // The uncompressed form is the only one checkPoint accepts when makeSigner parses this blob.
      std::string pub = detail::encodeEcdsa(*curve, view(ec->public_point().encode(Botan::PointGFp::UNCOMPRESSED)));
      return makeSigner(pub, std::move(key), Kind::ecdsa, curve);
    }
    return util::fail("sshkey: unsupported elliptic curve in private key");
  }
  // PKCS#8 can wrap algorithms with no Kind here; they load in Botan and stop at this line.
  return util::fail(fmt::format("sshkey: unsupported private key algorithm {}", key->algo_name()));
}

// ---- openssh-key-v1 ----

constexpr std::string_view kOpenSSHMagic{"openssh-key-v1\0", 15};

// Sizes in bytes. keyLen + ivLen is how much bcrypt must derive, for example 32 + 16 = 48 for
// aes256-ctr, and tagLen is how much follows the encrypted string. A tag without an IV occurs only
// for chacha20-poly1305, and decryptSection uses that to tell it from GCM.
struct CipherSpec {
  std::string_view name;
  std::size_t keyLen;
  std::size_t ivLen;
  std::size_t blockSize;
  std::size_t tagLen;
};
// Every cipher `ssh-keygen -Z` offers for key files.
constexpr CipherSpec kCiphers[] = {
    {"none", 0, 0, 8, 0},
    {"aes128-ctr", 16, 16, 16, 0},
    {"aes192-ctr", 24, 16, 16, 0},
    {"aes256-ctr", 32, 16, 16, 0},
    {"aes128-cbc", 16, 16, 16, 0},
    {"aes192-cbc", 24, 16, 16, 0},
    {"aes256-cbc", 32, 16, 16, 0},
    {"3des-cbc", 24, 8, 8, 0},
    {"aes128-gcm@openssh.com", 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", 32, 12, 16, 16},
    {"chacha20-poly1305@openssh.com", 64, 0, 8, 16},
};

// ssh-keygen's default is 16 rounds and guides suggest a few hundred; each
// round costs milliseconds, so a count far above this is a damaged file or one
// built to stall the program (2^32 - 1 rounds would run for months).
constexpr std::uint32_t kMaxBcryptRounds = 1024;

// The result points into the static table; null means that the name is unknown.
const CipherSpec* cipherByName(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Decrypts the private section; a failed tag check means a wrong passphrase.
util::Result<Secret> decryptSection(const CipherSpec& cipher, const Secret& keyIv, std::string_view encrypted,
                                    std::string_view tag) {
  // keyIv must hold keyLen bytes of key and then ivLen bytes of IV, as parseOpenSSH sizes it. With
  // ivLen 0 the second pointer is one past the end and is not read.
  const std::uint8_t* key = keyIv.data();
  const std::uint8_t* iv = keyIv.data() + cipher.keyLen;
  // The ciphers work in place, so the ciphertext is copied into a buffer that Botan wipes on
  // release.
  Secret out(encrypted.begin(), encrypted.end());
  // Both lengths are set for GCM alone: CTR and CBC have no tag, and chacha20-poly1305 has no IV.
  if (cipher.tagLen != 0 && cipher.ivLen != 0) {  // AES-GCM
    auto aead = Botan::AEAD_Mode::create_or_throw(fmt::format("AES-{}/GCM", cipher.keyLen * 8), Botan::DECRYPTION);
    aead->set_key(key, cipher.keyLen);
    aead->start(iv, cipher.ivLen);
    // Botan wants the tag right behind the ciphertext; finish verifies it and cuts it off, which
    // leaves the plaintext at the length of the encrypted section.
    out.insert(out.end(), tag.begin(), tag.end());
    try {
      aead->finish(out);
    } catch (const Botan::Invalid_Authentication_Tag&) {
      // Only a failed tag is put down to the passphrase. Other exceptions travel up to parseAny,
      // which reports a malformed key.
      return util::fail(wrongPassphrase());
    }
    return out;
  }
  if (cipher.name == "chacha20-poly1305@openssh.com") {
    // The first 32 key bytes drive the payload; the second 32 would encrypt a
    // packet length, which a key file does not have. Nonce: sequence number 0.
    auto chacha = Botan::StreamCipher::create_or_throw("ChaCha(20)");
    chacha->set_key(key, 32);
    const std::uint8_t nonce[8] = {};
    chacha->set_iv(nonce, sizeof nonce);
    // Encrypting zeros yields the bare keystream. All 64 bytes of the block are drawn although
    // Poly1305 uses 32, because the payload has to start at block 1; drawing 32 would shift its
    // decryption by half a block.
    Secret block0(64, 0);
    chacha->cipher1(block0.data(), block0.size());  // keystream block 0: the Poly1305 key
    auto poly = Botan::MessageAuthenticationCode::create_or_throw("Poly1305");
    poly->set_key(block0.data(), 32);
    // The tag covers the ciphertext alone, without the padding and length block of the RFC 8439
    // construction, and is checked before anything is decrypted.
    poly->update(bytes(encrypted), encrypted.size());
    auto mac = poly->final();
    // The sizes are compared first because the constant-time comparison reads mac.size() bytes
    // from both buffers.
    if (tag.size() != mac.size() || !Botan::constant_time_compare(mac.data(), bytes(tag), mac.size())) {
      return util::fail(wrongPassphrase());
    }
    chacha->cipher1(out.data(), out.size());  // continues at block 1
    return out;
  }
  if (cipher.name.ends_with("-cbc")) {
    // The section carries its own padding, so the mode adds none.
    const std::string mode =
        cipher.name == "3des-cbc" ? "TripleDES/CBC/NoPadding" : fmt::format("AES-{}/CBC/NoPadding", cipher.keyLen * 8);
    // CBC has no tag, so a wrong passphrase goes unnoticed here and shows later in the check
    // integers. Without padding the input must be whole blocks, which parseOpenSSH has checked.
    auto cbc = Botan::Cipher_Mode::create_or_throw(mode, Botan::DECRYPTION);
    cbc->set_key(key, cipher.keyLen);
    cbc->start(iv, cipher.ivLen);
    cbc->finish(out);
    return out;
  }
  // Takes what the branches above leave over, which is AES-CTR, as the caller handles "none"
  // itself. A cipher of another mode added to kCiphers needs a branch before this line.
  auto ctr = Botan::StreamCipher::create_or_throw(fmt::format("CTR-BE(AES-{})", cipher.keyLen * 8));
  ctr->set_key(key, cipher.keyLen);
  ctr->set_iv(iv, cipher.ivLen);
  ctr->cipher1(out.data(), out.size());
  return out;
}

// The decrypted private section: check integers, one key, comment, padding.
util::Result<std::unique_ptr<Signer>> parsePrivateSection(std::string_view section, std::string_view pubWire,
                                                          bool encrypted) {
  // The fields read below are views into the section, which must stay alive until makeSigner has
  // copied what it needs.
  WireReader r(section);
  std::uint32_t check1 = 0, check2 = 0;
  if (!r.readUint32(check1) || !r.readUint32(check2)) return util::fail(corrupt("truncated"));
  // The writer stores the same number twice. A wrong key decrypts to noise, where two 32-bit
  // values agree about once in 2^32, so for ciphers without a tag this is the passphrase test. In
  // an unencrypted file a difference can only mean damage.
  if (check1 != check2) {
    if (encrypted) return util::fail(wrongPassphrase());
    return util::fail(corrupt("check bytes differ"));
  }
  std::string_view type;
  if (!r.readString(type)) return util::fail(corrupt("truncated"));

  std::unique_ptr<Botan::Private_Key> key;
  std::string rebuilt;
  Kind kind = Kind::ed25519;
  const detail::Curve* curve = nullptr;
  auto& rng = detail::systemRng();
  if (type == "ssh-ed25519") {
    std::string_view pub, priv;
    if (!r.readString(pub) || !r.readString(priv)) return util::fail(corrupt("truncated"));
    // The private field is the 32-byte seed followed by a copy of the 32-byte public key, hence
    // 64.
    if (pub.size() != 32 || priv.size() != 64) return util::fail(corrupt("bad ed25519 key length"));
    // From a 32-byte seed Botan derives the public half itself, which gives the next check
    // something independent to compare with.
    Secret seed(priv.begin(), priv.begin() + 32);
    auto ed = std::make_unique<Botan::Ed25519_PrivateKey>(seed);
    // Three copies must agree: the derived one, the separate field and the tail of the private
    // field.
    if (view(ed->get_public_key()) != pub || priv.substr(32) != pub) {
      return util::fail(corrupt("ed25519 public half does not match"));
    }
    rebuilt = detail::encodeEd25519(pub);
    key = std::move(ed);
  } else if (type == "ssh-rsa") {
    // The order follows the file, with iqmp between d and p. It is read to move the reader on and
    // then dropped, as the Botan constructor used here does not take it.
    std::string_view n, e, d, iqmp, p, q;
    if (!r.readMpint(n) || !r.readMpint(e) || !r.readMpint(d) || !r.readMpint(iqmp) || !r.readMpint(p) ||
        !r.readMpint(q)) {
      return util::fail(corrupt("truncated"));
    }
    Botan::BigInt bn = bigint(n), be = bigint(e), bd = bigint(d), bp = bigint(p), bq = bigint(q);
    // Ties both primes to the modulus, and keeps zero and other degenerate values away from the
    // constructor. An empty n fails as well, since the product is at least 9.
    if (bp < 3 || bq < 3 || be < 3 || bd.is_zero() || bp * bq != bn) return util::fail(corrupt("inconsistent RSA key"));
    kind = Kind::rsa;
    rebuilt = detail::encodeRsa(e, n);
    key = std::make_unique<Botan::RSA_PrivateKey>(bp, bq, be, bd, bn);
  } else if ((curve = detail::curveByKeyType(type)) != nullptr) {
    std::string_view ident, point, scalar;
    if (!r.readString(ident) || !r.readString(point) || !r.readMpint(scalar)) return util::fail(corrupt("truncated"));
    // The curve is named twice, in the key type and in this field; ecdsa-sha2-nistp256 with
    // nistp384 inside is refused.
    if (ident != curve->ident) return util::fail(corrupt("curve does not match the key type"));
    Botan::EC_Group group{std::string(curve->group)};
    Botan::BigInt x = bigint(scalar);
    if (x.is_zero() || x >= group.get_order()) return util::fail(corrupt("bad ECDSA private scalar"));
    auto ec = std::make_unique<Botan::ECDSA_PrivateKey>(rng, group, x);
    // Compares encoded bytes, so the stored point must be in uncompressed form as well as belong
    // to the scalar.
    if (view(ec->public_point().encode(Botan::PointGFp::UNCOMPRESSED)) != point) {
      return util::fail(corrupt("ECDSA public point does not match"));
    }
    kind = Kind::ecdsa;
    rebuilt = detail::encodeEcdsa(*curve, point);
    key = std::move(ec);
  } else if (type == "sk-ssh-ed25519@openssh.com" || type == "sk-ecdsa-sha2-nistp256@openssh.com") {
    return util::fail("sshkey: security key files sign only through their hardware token, which is not supported");
  } else {
    return util::fail(fmt::format("sshkey: unsupported private key type {}", util::quote(type)));
  }

  std::string_view comment;
  if (!r.readString(comment)) return util::fail(corrupt("truncated"));
  std::string_view padding = r.rest();
  // Padding counts up from 1: three bytes must read 01 02 03. None at all passes too.
  for (std::size_t i = 0; i < padding.size(); ++i) {
    if (static_cast<unsigned char>(padding[i]) != ((i + 1) & 0xff)) return util::fail(corrupt("bad padding"));
  }
  // pubWire comes from the unencrypted outer part of the file. Without this comparison a file
  // could show one public key and sign with another.
  if (rebuilt != pubWire) return util::fail(corrupt("public and private halves do not match"));
  return makeSigner(rebuilt, std::move(key), kind, curve);
}

// The string fields are views into blob, which the caller keeps alive. The header checks come
// first, then the key derivation, then the passphrase.
util::Result<std::unique_ptr<Signer>> parseOpenSSH(const Secret& blob, const std::string_view* passphrase) {
  std::string_view data = view(blob);
  // substr shortens itself to the data, so a blob shorter than the magic compares unequal instead
  // of throwing.
  if (data.substr(0, kOpenSSHMagic.size()) != kOpenSSHMagic) return util::fail(corrupt("missing openssh-key-v1 magic"));
  WireReader r(data.substr(kOpenSSHMagic.size()));
  std::string_view cipherName, kdfName, kdfOptions, pubWire, encrypted;
  std::uint32_t count = 0;
  if (!r.readString(cipherName) || !r.readString(kdfName) || !r.readString(kdfOptions) || !r.readUint32(count)) {
    return util::fail(corrupt("truncated header"));
  }
  // Must precede the next reads: the header carries one public blob per key, so with another count
  // the encrypted section would not be the second string.
  if (count != 1) return util::fail(fmt::format("sshkey: key files holding {} keys are not supported", count));
  if (!r.readString(pubWire) || !r.readString(encrypted)) return util::fail(corrupt("truncated"));
  const CipherSpec* cipher = cipherByName(cipherName);
  if (cipher == nullptr) return util::fail(fmt::format("sshkey: unsupported cipher {}", util::quote(cipherName)));
  // The tag lies outside the length-prefixed fields, so what is left must be exactly its size: 16
  // bytes for GCM, none for CTR.
  if (r.rest().size() != cipher->tagLen) return util::fail(corrupt("trailing bytes"));
  std::string_view tag = r.rest();
  // Whole blocks are a condition of the CBC branch. An empty section passes here and fails later
  // as truncated.
  if (encrypted.size() % cipher->blockSize != 0) return util::fail(corrupt("bad length of the private section"));

  if (cipher->name == "none") {
    // An unencrypted file must say so consistently: no cipher, no derivation, no options.
    if (kdfName != "none" || !kdfOptions.empty()) return util::fail(corrupt("key derivation without a cipher"));
    return parsePrivateSection(encrypted, pubWire, false);
  }
  if (kdfName != "bcrypt")
    return util::fail(fmt::format("sshkey: unsupported key derivation {}", util::quote(kdfName)));
  WireReader opts(kdfOptions);
  std::string_view salt;
  std::uint32_t rounds = 0;
  // The options hold the salt and the round count and nothing after them. Zero rounds would derive
  // no key.
  if (!opts.readString(salt) || !opts.readUint32(rounds) || !opts.empty() || rounds == 0) {
    return util::fail(corrupt("bad bcrypt options"));
  }
  // Refused before anyone is asked for a passphrase.
  if (rounds > kMaxBcryptRounds) {
    return util::fail(fmt::format(
        "sshkey: the key file asks for {} bcrypt rounds, more than the {} accepted (ssh-keygen -p -a 16 rewrites it)",
        rounds, kMaxBcryptRounds));
  }
  // Reported only once the file has proved usable. An empty passphrase is not null and goes on to
  // decryption.
  if (passphrase == nullptr) return util::fail(needPassphrase());

  // One derivation fills key and IV together: 32 + 12 = 44 bytes for aes256-gcm, 64 + 0 for
  // chacha20-poly1305.
  Secret keyIv(cipher->keyLen + cipher->ivLen);
  Botan::bcrypt_pbkdf(keyIv.data(), keyIv.size(), passphrase->data(), passphrase->size(), bytes(salt), salt.size(),
                      rounds);
  // The section stays in this scope while parsePrivateSection reads views of it.
  VELLUM_TRY_ASSIGN(const auto section, decryptSection(*cipher, keyIv, encrypted, tag));
  return parsePrivateSection(view(section), pubWire, true);
}

// ---- PEM ----

struct Pem {
  std::string label;
  // Kept in file order, duplicates included; header() returns the first match.
  std::vector<std::pair<std::string, std::string>> headers;
  // The decoded base64, which is still ciphertext if the key is encrypted.
  Secret der;
};

util::Result<Pem> decodePem(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN ";
  std::size_t at = text.find(begin);
  // Only white space may stand before the BEGIN line, so a file that opens with other text is
  // refused.
  if (at == std::string_view::npos || !util::trimSpace(text.substr(0, at)).empty()) {
    return util::fail("sshkey: not a private key file (no PEM BEGIN line)");
  }
  text.remove_prefix(at + begin.size());
  std::size_t end = text.find("-----");
  if (end == std::string_view::npos) return util::fail("sshkey: malformed PEM BEGIN line");
  Pem pem;
  pem.label = std::string(text.substr(0, end));
  text.remove_prefix(end + 5);
  // The END line must repeat the label of the BEGIN line. What follows it is ignored.
  std::string endLine = "-----END " + pem.label + "-----";
  std::size_t stop = text.find(endLine);
  if (stop == std::string_view::npos) return util::fail(fmt::format("sshkey: missing PEM END line for {}", pem.label));
  std::string_view body = text.substr(0, stop);
  // RFC 1421 headers ("Proc-Type: 4,ENCRYPTED") end at the first blank line.
  if (body.find(':') != std::string_view::npos) {
    // A colon is no base64 character, so finding one means that headers precede the data.
    while (!body.empty()) {
      std::size_t nl = body.find('\n');
      std::string_view line = util::trimSpace(body.substr(0, nl));
      body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
      if (line.empty()) {
        // The text after the BEGIN line starts with its line break, which reads as a blank line.
        // Skipping blanks until a header is found keeps the loop from ending there.
        if (pem.headers.empty()) continue;
        break;
      }
      std::size_t colon = line.find(':');
      // Also catches a body whose headers run into the base64 without a blank line between them.
      if (colon == std::string_view::npos) return util::fail("sshkey: malformed PEM header");
      pem.headers.emplace_back(std::string(util::trimSpace(line.substr(0, colon))),
                               std::string(util::trimSpace(line.substr(colon + 1))));
    }
  }
  try {
    // The last argument makes the decoder skip white space, which the line breaks in the body
    // need.
    pem.der = Botan::base64_decode(body.data(), body.size(), true);
  } catch (const std::exception&) {
    return util::fail("sshkey: bad base64 in PEM key");
  }
  return pem;
}

// A missing header gives an empty string, which fails the comparison in parsePem and the search
// for a comma in decryptLegacyPem.
std::string header(const Pem& pem, std::string_view name) {
  for (const auto& [k, v] : pem.headers) {
    if (k == name) return v;
  }
  return {};
}

// OpenSSL's traditional PEM encryption: key = MD5 chain over passphrase and
// the first 8 IV bytes (EVP_BytesToKey, one iteration), CBC with PKCS#7 padding.
util::Result<Secret> decryptLegacyPem(const Pem& pem, std::string_view passphrase) {
  // The value reads "AES-128-CBC,<hex IV>": the cipher before the comma, the IV after it.
  std::string info = header(pem, "DEK-Info");
  std::size_t comma = info.find(',');
  if (comma == std::string::npos) return util::fail("sshkey: malformed PEM DEK-Info header");
  std::string algo = info.substr(0, comma);
  std::vector<std::uint8_t> iv;
  try {
    iv = Botan::hex_decode(info.substr(comma + 1));
  } catch (const std::exception&) {
    return util::fail("sshkey: malformed PEM DEK-Info header");
  }
  std::string mode;
  std::size_t keyLen = 0;
  if (algo == "AES-128-CBC") {
    mode = "AES-128/CBC/PKCS7", keyLen = 16;
  } else if (algo == "AES-192-CBC") {
    mode = "AES-192/CBC/PKCS7", keyLen = 24;
  } else if (algo == "AES-256-CBC") {
    mode = "AES-256/CBC/PKCS7", keyLen = 32;
  } else if (algo == "DES-EDE3-CBC") {
    mode = "TripleDES/CBC/PKCS7", keyLen = 24;
  } else {
    return util::fail(fmt::format("sshkey: unsupported PEM encryption {}", util::quote(algo)));
  }
  auto cipher = Botan::Cipher_Mode::create_or_throw(mode, Botan::DECRYPTION);
  // The IV must fill one cipher block, 16 bytes for AES and 8 for triple DES. The second test
  // covers the 8 bytes that the key derivation reads as its salt.
  if (iv.size() != cipher->default_nonce_length() || iv.size() < 8)
    return util::fail("sshkey: malformed PEM DEK-Info header");
  Secret key;
  Secret prev;
  auto md5 = Botan::HashFunction::create_or_throw("MD5");
  // Each round hashes the previous digest, the passphrase and the salt, and adds 16 bytes; prev is
  // empty in the first. AES-192 takes two rounds, 32 bytes, of which resize keeps 24.
  while (key.size() < keyLen) {
    md5->update(prev);
    md5->update(bytes(passphrase), passphrase.size());
    md5->update(iv.data(), 8);
    prev = md5->final();
    key.insert(key.end(), prev.begin(), prev.end());
  }
  key.resize(keyLen);
  cipher->set_key(key);
  cipher->start(iv);
  Secret out = pem.der;
  try {
    cipher->finish(out);
  } catch (const std::exception&) {
    // A wrong key mostly breaks the padding, but about one in 256 ends in a byte that passes.
    // parsePem therefore also reads a later parse failure as a wrong passphrase.
    return util::fail(wrongPassphrase());
  }
  return out;
}

// PKCS#1 data does not name its algorithm, so the identifier is supplied here. Throws on malformed
// DER, which parsePem turns into an error.
std::unique_ptr<Botan::Private_Key> loadPkcs1(const Secret& der) {
  Botan::AlgorithmIdentifier alg(Botan::OID::from_string("RSA"), Botan::AlgorithmIdentifier::USE_NULL_PARAM);
  return std::make_unique<Botan::RSA_PrivateKey>(alg, der);
}

// SEC1 ECPrivateKey: version 1, the scalar, the curve in [0].
std::unique_ptr<Botan::Private_Key> loadSec1(const Secret& der) {
  Secret scalar;
  Botan::OID oid;
  // Decoding stops after the curve. A public key that may follow is not read, because the
  // constructor below computes the point from the scalar.
  Botan::BER_Decoder(der)
      .start_cons(Botan::SEQUENCE)
      .decode_and_check<std::size_t>(1, "unknown EC private key version")
      .decode(scalar, Botan::OCTET_STRING)
      .decode_optional(oid, Botan::ASN1_Tag(0), Botan::ASN1_Tag(Botan::CONSTRUCTED | Botan::CONTEXT_SPECIFIC));
  // The format lets the curve be absent, but no outer structure names it here, so the scalar would
  // have no group.
  if (oid.empty()) throw Botan::Decoding_Error("EC private key names no curve");
  Botan::EC_Group group(oid);
  Botan::BigInt x(scalar.data(), scalar.size());
  if (x.is_zero() || x >= group.get_order()) throw Botan::Decoding_Error("bad EC private scalar");
  return std::make_unique<Botan::ECDSA_PrivateKey>(detail::systemRng(), group, x);
}

// PBES2's key derivation costs are the file's to choose, and Botan bounds
// neither PBKDF2's iterations nor the derived key's length, and lets scrypt
// claim 128 GiB. These bounds lie far above what openssl and ssh-keygen
// write (2048 iterations; scrypt in 16 MiB) and keep a damaged or hostile
// file to seconds and a few hundred MiB.
constexpr std::uint64_t kMaxPbkdf2Iterations = 10'000'000;
// N = 16384 with r = 8 needs 16 MiB; N = 262144 with r = 8 needs exactly this limit and is still
// accepted.
constexpr std::uint64_t kMaxScryptMemory = 256u << 20;  // 128 * N * r bytes
// Bounds the time as the memory limit bounds space: at the full 256 MiB, p may be at most 4.
constexpr std::uint64_t kMaxScryptWork = 1u << 30;      // 128 * N * r * p
constexpr std::uint64_t kMaxDerivedKeyBytes = 64;

// The key derivation (PBKDF2 or scrypt) named by PBES2's parameters, decoded
// as Botan decodes them, against those bounds. Throws on malformed DER.
util::Status checkPbes2Cost(const Botan::AlgorithmIdentifier& pbes2) {
  // Reads just the first element of the PBES2 parameters, the key derivation; the cipher after it
  // is left to Botan.
  Botan::AlgorithmIdentifier kdf;
  Botan::BER_Decoder(pbes2.get_parameters()).start_cons(Botan::SEQUENCE).decode(kdf);
  Secret salt;
  // Optional in both schemes. It stays zero when absent and so passes the length test at the end.
  Botan::BigInt keyLength;
  if (kdf.get_oid() == Botan::OID::from_string("PKCS5.PBKDF2")) {
    Botan::BigInt iterations;
    Botan::BER_Decoder(kdf.get_parameters())
        .start_cons(Botan::SEQUENCE)
        .decode(salt, Botan::OCTET_STRING)
        .decode(iterations)
        .decode_optional(keyLength, Botan::INTEGER, Botan::UNIVERSAL);
    // Compared as big integers, since a count too large for 64 bits could wrap to a small one if
    // it were narrowed first.
    if (iterations > Botan::BigInt(kMaxPbkdf2Iterations)) {
      return util::fail(fmt::format("sshkey: key derivation with {} PBKDF2 iterations is not supported (at most {})",
                                    iterations.to_dec_string(), kMaxPbkdf2Iterations));
    }
  } else if (kdf.get_oid() == Botan::OID::from_string("Scrypt")) {
    Botan::BigInt n, r, p;
    Botan::BER_Decoder(kdf.get_parameters())
        .start_cons(Botan::SEQUENCE)
        .decode(salt, Botan::OCTET_STRING)
        .decode(n)
        .decode(r)
        .decode(p)
        .decode_optional(keyLength, Botan::INTEGER, Botan::UNIVERSAL);
    // Botan takes the parameters as they come: r = 0 crashes it, and other
    // impossible values read as a wrong passphrase.
    const bool powerOfTwo = n >= 2 && n == Botan::BigInt::power_of_2(n.bits() - 1);
    if (!powerOfTwo || r < 1 || p < 1) {
      return util::fail(fmt::format("sshkey: scrypt key derivation with N={} r={} p={} is not valid", n.to_dec_string(),
                                    r.to_dec_string(), p.to_dec_string()));
    }
    // Big integers again, so the products cannot overflow however large the values in the file
    // are.
    const Botan::BigInt memory = Botan::BigInt(128) * n * r;
    if (memory > Botan::BigInt(kMaxScryptMemory) || memory * p > Botan::BigInt(kMaxScryptWork)) {
      return util::fail(fmt::format("sshkey: scrypt key derivation with N={} r={} p={} is not supported (too costly)",
                                    n.to_dec_string(), r.to_dec_string(), p.to_dec_string()));
    }
  } else {
    return {};
  }
  if (keyLength > Botan::BigInt(kMaxDerivedKeyBytes)) return util::fail(corrupt("derived key length too long"));
  return {};
}

// EncryptedPrivateKeyInfo: SEQUENCE { AlgorithmIdentifier, OCTET STRING }.
// Botan reads only PBES2; the older PBES1 and PKCS#12 schemes would otherwise
// fail as if the passphrase were wrong. Both checks come before anyone is
// asked for a passphrase.
util::Status checkPkcs8Encryption(const Secret& der) {
  // The handler also covers checkPbes2Cost, whose decoding throws on malformed DER.
  try {
    Botan::AlgorithmIdentifier scheme;
    Botan::BER_Decoder(der).start_cons(Botan::SEQUENCE).decode(scheme);
    if (scheme.get_oid() != Botan::OID::from_string("1.2.840.113549.1.5.13")) {
      return util::fail(fmt::format(
          "sshkey: the PKCS#8 encryption scheme {} is not supported (only PBES2, as `openssl pkcs8 -topk8 -v2 aes256` "
          "writes)",
          scheme.get_oid().to_string()));
    }
    return checkPbes2Cost(scheme);
  } catch (const std::exception& e) {
    return util::fail(fmt::format("sshkey: malformed ENCRYPTED PRIVATE KEY key: {}", e.what()));
  }
}

util::Result<std::unique_ptr<Signer>> parsePem(const Pem& pem, const std::string_view* passphrase) {
  if (pem.label == "ENCRYPTED PRIVATE KEY") {
    VELLUM_TRY(checkPkcs8Encryption(pem.der));
  }
  // Only the traditional formats mark encryption with this header; PKCS#8 does so by its label.
  const bool legacyEncrypted = header(pem, "Proc-Type") == "4,ENCRYPTED";
  if ((legacyEncrypted || pem.label == "ENCRYPTED PRIVATE KEY") && passphrase == nullptr) {
    return util::fail(needPassphrase());
  }
  try {
    if (pem.label == "RSA PRIVATE KEY" || pem.label == "EC PRIVATE KEY") {
      Secret der = pem.der;
      if (legacyEncrypted) {
        VELLUM_TRY_ASSIGN(der, decryptLegacyPem(pem, *passphrase));
      } else if (!pem.headers.empty()) {
        return util::fail("sshkey: unexpected PEM headers");
      }
      try {
        // Only exceptions count as garbage here. An error that fromBotanKey returns, such as an
        // unsupported curve, reaches the caller unchanged even for an encrypted key.
        return fromBotanKey(pem.label == "RSA PRIVATE KEY" ? loadPkcs1(der) : loadSec1(der));
      } catch (const std::exception& e) {
        // Garbage after decryption is what a wrong passphrase looks like.
        if (legacyEncrypted) return util::fail(wrongPassphrase());
        // Goes to the outer handler, which adds the label to the message.
        throw;
      }
    }
    if (pem.label == "PRIVATE KEY") {
      Botan::DataSource_Memory src(pem.der);
      return fromBotanKey(Botan::PKCS8::load_key(src));
    }
    if (pem.label == "ENCRYPTED PRIVATE KEY") {
      Botan::DataSource_Memory src(pem.der);
      std::unique_ptr<Botan::Private_Key> key;
      // Botan takes the passphrase as a std::string, which does not wipe itself. The inner handler
      // holds back exceptions so that the scrub below runs on success and on failure alike.
      std::string pass(*passphrase);
      try {
        key = Botan::PKCS8::load_key(src, pass);
      } catch (const std::exception&) {
        key.reset();
      }
      Botan::secure_scrub_memory(pass.data(), pass.size());
      // The scheme and its costs were checked before, so what still fails is put down to the
      // passphrase.
      if (!key) return util::fail(wrongPassphrase());
      return fromBotanKey(std::move(key));
    }
  } catch (const std::exception& e) {
    return util::fail(fmt::format("sshkey: malformed {} key: {}", pem.label, e.what()));
  }
  return util::fail(fmt::format("sshkey: unsupported PEM key type {}", util::quote(pem.label)));
}

util::Result<std::unique_ptr<Signer>> parseAny(std::string_view data, const std::string_view* passphrase) {
  // pem owns the decoded bytes until the return; the parsers work on views of them.
  VELLUM_TRY_ASSIGN(const auto pem, decodePem(data));
  if (pem.label == "OPENSSH PRIVATE KEY") {
    if (!pem.headers.empty()) return util::fail(corrupt("unexpected PEM headers"));
    try {
      return parseOpenSSH(pem.der, passphrase);
    } catch (const std::exception& e) {
      return util::fail(corrupt(e.what()));
    }
  }
  return parsePem(pem, passphrase);
}

}  // namespace

// With no passphrase an encrypted key yields the PassphraseMissing error, unless its header
// already fails a check.
util::Result<std::unique_ptr<Signer>> parsePrivateKey(std::string_view data) { return parseAny(data, nullptr); }

util::Result<std::unique_ptr<Signer>> parsePrivateKeyWithPassphrase(std::string_view data,
                                                                    std::string_view passphrase) {
  // The address of the parameter is enough, as nothing keeps it beyond the call. An empty
  // passphrase counts as given.
  return parseAny(data, &passphrase);
}

}  // namespace sshkey
