#pragma once
// A real gpg in a private, short-lived home directory, for making keys and
// signatures that the tests read back. Failures throw, so that a broken gpg
// fails the test that needed it with gpg's own words.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pgptest {

class GpgHome final {
 public:
  GpgHome();   // a fresh directory under /tmp (agent socket paths must stay short)
  ~GpgHome();  // stops this home's gpg-agent and removes the directory
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  const std::string& path() const { return path_; }

  // Runs gpg with this home in batch mode and returns its standard output.
  std::string gpg(std::vector<std::string> args, std::string input = "") const;
  // Generates keys from a batch parameter text (each block ending in %commit;
  // %no-protection is added).
  void generate(std::string_view parameters, std::string_view fakedTime = "") const;

  struct KeyFacts {
    std::string fingerprint;
    std::int64_t created = 0;
    std::vector<std::string> subkeyFingerprints;
  };
  // Every key matching `who` (all keys when empty), in keyring order.
  std::vector<KeyFacts> list(const std::vector<std::string>& who) const;
  // The first key matching `who`.
  KeyFacts facts(const std::string& who) const;

  std::string exportArmored(const std::vector<std::string>& who) const;
  std::string exportBinary(const std::vector<std::string>& who) const;
  std::string exportSecretArmored(const std::string& who) const;
  std::string exportSecretBinary(const std::string& who) const;
  // Imports the revocation certificate gpg wrote when it made the key.
  void revoke(const std::string& fingerprint) const;
  std::string detachSign(const std::string& signer, const std::string& message) const;

 private:
  std::string path_;
};

// One OpenPGP packet of a binary key export.
struct Packet {
  int tag = 0;
  std::string body;
};
std::vector<Packet> splitPackets(std::string_view binary);
// New-format packet header and body.
std::string joinPacket(int tag, std::string_view body);
// ASCII armor with the CRC-24 line, as "-----BEGIN PGP <label>-----".
std::string armor(std::string_view binary, std::string_view label);

}  // namespace pgptest
