#pragma once
// Shared between the public and private key code of sshkey; Botan types are
// allowed here because this header is never included outside src/sshkey.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <botan/bigint.h>
#include <botan/rng.h>

#include "util/error.h"

namespace sshkey::detail {

struct Curve {
  std::string_view keyType;  // "ecdsa-sha2-nistp256"
  std::string_view ident;    // "nistp256", the curve name inside the key
  std::string_view group;    // Botan's EC group name
  std::string_view hash;     // Botan's hash for signatures on this curve
  std::size_t fieldBytes;
  // The field prime and the constant b of y^2 = x^3 - 3x + b, in hex.
  std::string_view prime;
  std::string_view b;
};
const Curve* curveByKeyType(std::string_view type);
const Curve* curveByIdent(std::string_view ident);

// The fields of a decoded public key; which ones are set depends on `type`.
struct KeyFields {
  std::string type;
  std::string ed25519;     // 32-byte public key
  std::string rsaE, rsaN;  // big-endian magnitudes
  const Curve* curve = nullptr;
  std::string point;        // uncompressed SEC1 point
  std::string application;  // security keys
};
util::Result<KeyFields> decodePublicKey(std::string_view wire);
// Wire forms, built from the fields.
std::string encodeEd25519(std::string_view pub);
std::string encodeRsa(std::string_view e, std::string_view n);
std::string encodeEcdsa(const Curve& curve, std::string_view point);

// The system's cryptographic random source.
Botan::RandomNumberGenerator& systemRng();

std::string toBytes(const Botan::BigInt& n);
// SSH form of an ECDSA signature (mpint r, mpint s) from Botan's r||s.
std::string ecdsaSignatureToSsh(const std::vector<std::uint8_t>& fixed);

}  // namespace sshkey::detail
