// Private key files on arbitrary bytes, without a passphrase and with the one
// the encrypted seeds were made with. The first byte picks what the rest is:
//   0  the file's text as it is;
//   1  an openssh-key-v1 blob (magic included), armored here;
//   2  PKCS#1 DER, armored as "RSA PRIVATE KEY";
//   3  SEC1 DER, armored as "EC PRIVATE KEY";
//   4  PKCS#8 DER, armored as "PRIVATE KEY";
//   5  encrypted PKCS#8 DER, armored as "ENCRYPTED PRIVATE KEY";
//   6  OpenSSL's traditional encryption: a byte for the label, a byte for the
//      cipher, the IV, then the encrypted DER, armored with its headers.
// Armoring here lets the fuzzer work on the decoded bytes instead of base64.
// The first key that loads must sign, and its signature must verify under the
// public key it reports.
//
// Key derivation costs come from the file. The library bounds them; below its
// bounds a higher cost only takes longer without reaching other code, so the
// passphrase is tried only where the cost can be read and is small.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sshkey/sshkey.h"
#include "sshkey/wire.h"
#include "util/base64.h"
#include "util/text.h"

namespace {

constexpr std::string_view kPassphrase = "vellum-fuzz";
constexpr std::string_view kData = "vellum-fuzz message";
// bcrypt rounds (a few milliseconds each); PBKDF2 iterations, or scrypt's
// N * r * p.
constexpr std::uint64_t kMaxFuzzRounds = 4;
constexpr std::uint64_t kMaxFuzzIterations = 1u << 14;
// Signing with a larger RSA modulus only takes longer.
constexpr std::size_t kMaxSignBits = 4096;

std::string armor(std::string_view label, std::string_view headers, std::string_view der) {
  const std::string b64 = util::base64Encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n" + std::string(headers);
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

// The bcrypt rounds of an openssh-key-v1 blob; none when it has no bcrypt
// options or they do not parse.
std::optional<std::uint64_t> bcryptRounds(std::string_view blob) {
  constexpr std::string_view magic{"openssh-key-v1\0", 15};
  if (blob.substr(0, magic.size()) != magic) return std::nullopt;
  sshkey::WireReader r(blob.substr(magic.size()));
  std::string_view cipher, kdf, options, salt;
  if (!r.readString(cipher) || !r.readString(kdf) || !r.readString(options) || kdf != "bcrypt") return std::nullopt;
  sshkey::WireReader opts(options);
  std::uint32_t rounds = 0;
  if (!opts.readString(salt) || !opts.readUint32(rounds)) return std::nullopt;
  return rounds;
}

// A minimal DER walk, enough to find the key derivation parameters of an
// EncryptedPrivateKeyInfo: SEQUENCE { SEQUENCE { OID, SEQUENCE { SEQUENCE
// { OID, SEQUENCE { salt, INTEGER... } }, ... } }, OCTET STRING }.
struct Der {
  std::string_view rest;

  // The contents of the next element when its tag is `tag`.
  std::optional<std::string_view> next(std::uint8_t tag) {
    if (rest.size() < 2 || static_cast<std::uint8_t>(rest[0]) != tag) return std::nullopt;
    std::size_t len = static_cast<std::uint8_t>(rest[1]);
    std::size_t at = 2;
    if (len & 0x80) {
      const std::size_t n = len & 0x7f;
      if (n == 0 || n > 4 || rest.size() < 2 + n) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<std::uint8_t>(rest[2 + i]);
      at += n;
    }
    if (rest.size() - at < len) return std::nullopt;
    std::string_view contents = rest.substr(at, len);
    rest.remove_prefix(at + len);
    return contents;
  }
};

// PBKDF2's iteration count, or the product N * r * p of scrypt's parameters
// (saturating); none when the structure is not the expected one.
std::optional<std::uint64_t> pbes2Cost(std::string_view der) {
  constexpr std::string_view kScryptOid = "\x2B\x06\x01\x04\x01\xDA\x47\x04\x0B";
  constexpr std::uint8_t kSequence = 0x30, kOid = 0x06, kOctets = 0x04, kInteger = 0x02;
  auto outer = Der{der}.next(kSequence);
  if (!outer) return std::nullopt;
  Der info{*outer};
  auto algorithm = info.next(kSequence);
  if (!algorithm) return std::nullopt;
  Der alg{*algorithm};
  auto params = (alg.next(kOid), alg.next(kSequence));
  if (!params) return std::nullopt;
  auto kdf = Der{*params}.next(kSequence);
  if (!kdf) return std::nullopt;
  Der kdfAlg{*kdf};
  const auto oid = kdfAlg.next(kOid);
  const auto kdfParams = kdfAlg.next(kSequence);
  if (!oid || !kdfParams) return std::nullopt;
  Der p{*kdfParams};
  if (!p.next(kOctets)) return std::nullopt;
  const int factors = *oid == kScryptOid ? 3 : 1;
  std::uint64_t cost = 1;
  for (int i = 0; i < factors; ++i) {
    auto n = p.next(kInteger);
    if (!n) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : *n) v = v > (UINT64_MAX >> 8) ? UINT64_MAX : (v << 8) | static_cast<std::uint8_t>(c);
    cost = v != 0 && cost > UINT64_MAX / v ? UINT64_MAX : cost * v;
  }
  return cost;
}

// Signing is slow next to parsing: once per input is enough.
bool signedOnce = false;

void check(const util::Result<std::unique_ptr<sshkey::Signer>>& signer) {
  if (!signer || signedOnce) return;
  signedOnce = true;
  const sshkey::PublicKey& pub = (*signer)->publicKey();
  if (pub.rsaBits() && *pub.rsaBits() > kMaxSignBits) return;
  auto sig = (*signer)->sign(kData);
  if (sig && !pub.verify(kData, *sig)) std::abort();
}

void load(std::string_view text, bool tryPassphrase) {
  check(sshkey::parsePrivateKey(text));
  if (tryPassphrase) check(sshkey::parsePrivateKeyWithPassphrase(text, kPassphrase));
}

void legacyPem(std::string_view in) {
  struct Cipher {
    std::string_view name;
    std::size_t ivLen;
  };
  static constexpr Cipher kCiphers[] = {
      {"AES-128-CBC", 16}, {"AES-192-CBC", 16}, {"AES-256-CBC", 16}, {"DES-EDE3-CBC", 8}};
  if (in.size() < 2) return;
  const std::string_view label = in[0] & 1 ? "EC PRIVATE KEY" : "RSA PRIVATE KEY";
  const Cipher& cipher = kCiphers[static_cast<std::uint8_t>(in[1]) % 4];
  in.remove_prefix(2);
  if (in.size() < cipher.ivLen) return;
  const std::string headers = "Proc-Type: 4,ENCRYPTED\nDEK-Info: " + std::string(cipher.name) + "," +
                              util::hexUpper(in.substr(0, cipher.ivLen)) + "\n\n";
  load(armor(label, headers, in.substr(cipher.ivLen)), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  signedOnce = false;
  switch (data[0] % 7) {
    case 0: {
      // Encrypted OpenSSH and PKCS#8 bodies are tried with the passphrase in
      // their own modes, where their costs can be read.
      const bool costly = in.find("OPENSSH PRIVATE KEY") != std::string_view::npos ||
                          in.find("ENCRYPTED PRIVATE KEY") != std::string_view::npos;
      load(in, !costly);
      break;
    }
    case 1: {
      const auto rounds = bcryptRounds(in);
      // Without readable bcrypt options the library stops before deriving a key.
      load(armor("OPENSSH PRIVATE KEY", "", in), !rounds || *rounds <= kMaxFuzzRounds);
      break;
    }
    case 2: load(armor("RSA PRIVATE KEY", "", in), true); break;
    case 3: load(armor("EC PRIVATE KEY", "", in), true); break;
    case 4: load(armor("PRIVATE KEY", "", in), true); break;
    case 5: {
      const auto cost = pbes2Cost(in);
      load(armor("ENCRYPTED PRIVATE KEY", "", in), cost && *cost <= kMaxFuzzIterations);
      break;
    }
    case 6: legacyPem(in); break;
  }
  return 0;
}
