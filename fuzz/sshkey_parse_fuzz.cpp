// The SSH key parsers on arbitrary bytes: wire-form public keys (whatever
// parses must round-trip through its authorized_keys line), signatures checked
// against them, authorized_keys text, and private key files both as given and
// with the bytes as the body of an openssh-key-v1 armor. Only unencrypted
// paths are reached: an encrypted key stops before the key derivation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sshkey/sshkey.h"
#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto key = sshkey::PublicKey::parseWire(input)) {
    auto line = sshkey::parseAuthorizedKey(key->authorizedKey());
    if (!line || !(line->key == *key) || key->fingerprint().size() != 50) std::abort();
    if (auto sig = sshkey::parseSignature(input)) (void)key->verify(input, *sig);
  }
  // The first half as a key, the rest as a signature over it.
  if (auto key = sshkey::PublicKey::parseWire(input.substr(0, size / 2))) {
    if (auto sig = sshkey::parseSignature(input.substr(size / 2))) (void)key->verify("data", *sig);
  }
  (void)sshkey::parseAuthorizedKey(input);
  (void)sshkey::parsePrivateKey(input);
  const std::string armored = "-----BEGIN OPENSSH PRIVATE KEY-----\n" +
                              util::base64Encode(std::string("openssh-key-v1\0", 15) + std::string(input)) +
                              "\n-----END OPENSSH PRIVATE KEY-----\n";
  (void)sshkey::parsePrivateKey(armored);
  return 0;
}
