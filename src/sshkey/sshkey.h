#pragma once
// SSH public keys, signatures, authorized_keys lines, private key files and
// signers. All cryptography is Botan's; no Botan type appears in this header.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace sshkey {

// An SSH signature: algorithm name, signature bytes, and any further bytes the
// key type appends (security keys: a flags byte and a uint32 counter).
struct Signature {
  std::string format;
  std::string blob;
  std::string rest;
};

// The wire form: string format, string blob, then `rest` raw.
std::string marshalSignature(const Signature& sig);
// Everything after the second string is `rest`.
util::Result<Signature> parseSignature(std::string_view wire);

// A public key of one of the types "ssh-ed25519", "ssh-rsa",
// "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
// "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com" or
// "ssh-dss". A plain value: copies are cheap and independent.
class PublicKey final {
 public:
  // Strict: truncated fields, unknown types, bad points and bytes left over fail.
  static util::Result<PublicKey> parseWire(std::string_view wire);

  const std::string& type() const { return type_; }
  const std::string& wire() const { return wire_; }
  // "SHA256:" + unpadded standard base64 of SHA-256(wire).
  std::string fingerprint() const;
  // "TYPE BASE64" (no comment).
  std::string authorizedKey() const;
  // The bit length of the modulus for "ssh-rsa" keys; none for other types.
  std::optional<std::size_t> rsaBits() const { return rsaBits_; }

  // Checks `sig` over `data`. Succeeds only when the signature's algorithm
  // suits this key's type ("ssh-ed25519"; "rsa-sha2-256", "rsa-sha2-512" and
  // "ssh-rsa" for RSA; the curve's "ecdsa-sha2-*"; the security-key types)
  // and the signature is valid.
  util::Status verify(std::string_view data, const Signature& sig) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.wire_ == b.wire_; }

 private:
  std::string type_;
  std::string wire_;
  std::optional<std::size_t> rsaBits_;
};

// One authorized_keys line: blank lines and "#" lines are skipped; options
// before the key type are allowed (quoted values may hold spaces and commas);
// the first line that holds a key wins and the rest of the text is ignored.
struct AuthorizedKey {
  PublicKey key;
  std::string comment;
};
util::Result<AuthorizedKey> parseAuthorizedKey(std::string_view text);

// Something that signs with a private key: a key file or an SSH agent.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual const PublicKey& publicKey() const = 0;
  // The key type's default algorithm (RSA file keys: "rsa-sha2-512").
  virtual util::Result<Signature> sign(std::string_view data) = 0;
  // Whether signWithAlgorithm may be used.
  virtual bool canChooseAlgorithm() const { return false; }
  // "rsa-sha2-256" or "rsa-sha2-512" for RSA keys.
  virtual util::Result<Signature> signWithAlgorithm(std::string_view data, std::string_view algorithm);
};

// Attached to the error of parsePrivateKey when the key is encrypted and a
// passphrase is needed.
struct PassphraseMissing final : util::ErrorDetail {};

// Private key files: "openssh-key-v1" (plain or bcrypt-encrypted, at most
// 1024 rounds, with aes{128,192,256}-ctr, aes{128,192,256}-cbc, 3des-cbc,
// aes{128,256}-gcm@openssh.com or chacha20-poly1305@openssh.com), PEM "RSA
// PRIVATE KEY" and "EC PRIVATE KEY" (plain or with OpenSSL's legacy
// encryption), and PKCS#8 "PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" (PBES2
// only; other schemes are refused by name before a passphrase is asked for).
util::Result<std::unique_ptr<Signer>> parsePrivateKey(std::string_view data);
// The same with a passphrase; a wrong passphrase is an error.
util::Result<std::unique_ptr<Signer>> parsePrivateKeyWithPassphrase(std::string_view data, std::string_view passphrase);

}  // namespace sshkey
