#pragma once
// Shared by the keyset, translog and akc tests: the stored key vectors,
// ssh-keygen as the independent signer and verifier (in a temporary
// directory), and a small valid keyset to mutate.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyset/keyset.h"
#include "platform/process.h"
#include "sshkey/sshkey.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "util/time.h"

namespace keyset_test {

inline std::string dataPath(const std::string& name) { return std::string(VELLUM_TEST_DATA) + "/keyset/" + name; }

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// A stored public key line, trimmed of its trailing blank and line feed.
inline std::string pubLine(const std::string& name) {
  std::string s = readText(dataPath(name));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline sshkey::PublicKey pubKey(const std::string& name) {
  auto k = sshkey::parseAuthorizedKey(pubLine(name));
  EXPECT_TRUE(k.has_value()) << name << ": " << k.error().text();
  return k->key;
}

// SHA256 fingerprints of the stored keys, as `ssh-keygen -lf` prints them.
inline constexpr const char* kIdentityFP = "SHA256:/KV0pFTCE7R9ts+KHfsd82Oc7Y4lU4gh4P/MgsFC3DY";
inline constexpr const char* kLaptopFP = "SHA256:r9IUMAb/aFnAvtzeJZooh1QDjHTRYvF9xHpeO80+p0Q";
inline constexpr const char* kSecondFP = "SHA256:2rAZCNB8FB4f+AguoarCmFL3t6r7S1ZwZCbnvZIYl7g";
inline constexpr const char* kRSA2048FP = "SHA256:BUvpOOF5SY/6iULtXkomjjSV2WAqMD0e76KjWlH5K5o";
inline constexpr const char* kRSA3072FP = "SHA256:vZF/RAYqnZ59TC3YgtCArajRMhbHIs5cDz4fnUGPDpM";
inline constexpr const char* kDSAFP = "SHA256:cxKVtCmSy5KTqMj+IPoT8BPWkvHQRqIEyEmn/l4wm2E";

inline constexpr const char* kPGPFingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";

// Armored in form only: validation never decodes the key material.
inline std::string armoredBlock(const std::string& body = "mDMEZ5yKdhYJKwYBBAHaRw8BAQdA\n=Ab12\n") {
  return "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n" + body + "-----END PGP PUBLIC KEY BLOCK-----\n";
}

inline util::Time at(const char* rfc3339) {
  auto t = util::parseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(util::Time());
}

// Valid: one SSH key, one OpenPGP key, one revocation, a 168-hour window.
inline keyset::Keyset validKeyset() {
  keyset::Keyset ks;
  ks.Format = std::string(keyset::kFormat);
  ks.Handle = "alice";
  ks.Sequence = 1;
  ks.IssuedAt = at("2025-01-31T09:30:00Z");
  ks.ValidUntil = at("2025-02-07T09:30:00Z");
  ks.IdentityKey = pubLine("identity_ed25519.pub");
  keyset::Key k;
  k.PublicKey = pubLine("laptop_ed25519.pub");
  k.Fingerprint = kLaptopFP;
  k.Label = "laptop";
  k.AddedAt = at("2025-01-31T09:30:00Z");
  ks.Keys.push_back(k);
  keyset::PGPKey p;
  p.PublicKey = armoredBlock();
  p.Fingerprint = kPGPFingerprint;
  p.Label = "mail";
  p.AddedAt = at("2025-01-31T09:30:00Z");
  ks.PGPKeys.push_back(p);
  keyset::Revocation r;
  r.Fingerprint = kSecondFP;
  r.RevokedAt = at("2025-01-20T08:00:00Z");
  r.Reason = "lost";
  ks.Revoked.push_back(r);
  return ks;
}

inline keyset::Key sshEntry(const std::string& pubFile, const std::string& fingerprint, const std::string& label) {
  keyset::Key k;
  k.PublicKey = pubLine(pubFile);
  k.Fingerprint = fingerprint;
  k.Label = label;
  k.AddedAt = at("2025-01-31T09:30:00Z");
  return k;
}

inline util::Result<std::string> sshKeygen(std::vector<std::string> args, const std::string* input = nullptr) {
  platform::ProcessSpec child;
  child.program = "ssh-keygen";
  child.args = std::move(args);
  child.input = input ? platform::ProcessSpec::Input::bytes : platform::ProcessSpec::Input::null;
  if (input) child.inputBytes = *input;
  child.captureOutput = true;
  VELLUM_TRY_ASSIGN(auto r, platform::runProcess(child));
  return r.output;
}

// A new unencrypted key pair made by ssh-keygen; returns the private key path.
inline std::string generateKey(const testutil::TempDir& dir, const std::string& name,
                               const std::string& type = "ed25519") {
  const std::string path = dir.file(name);
  auto r = sshKeygen({"-q", "-t", type, "-N", "", "-C", name, "-f", path});
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return path;
}

inline std::unique_ptr<sshkey::Signer> loadSigner(const std::string& privatePath) {
  auto s = sshkey::parsePrivateKey(readText(privatePath));
  EXPECT_TRUE(s.has_value()) << privatePath << ": " << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// `ssh-keygen -Y sign` over `message`; returns the armored signature.
inline std::string sshKeygenSign(const testutil::TempDir& dir, const std::string& privatePath, const std::string& ns,
                                 const std::string& message) {
  const std::string msgPath = dir.file("message");
  writeText(msgPath, message);
  std::filesystem::remove(msgPath + ".sig");
  auto r = sshKeygen({"-Y", "sign", "-q", "-f", privatePath, "-n", ns, msgPath});
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return readText(msgPath + ".sig");
}

// `ssh-keygen -Y verify` of `signature` over `message` for one allowed key.
inline util::Status sshKeygenVerify(const testutil::TempDir& dir, const std::string& publicLine, const std::string& ns,
                                    const std::string& message, const std::string& signature) {
  writeText(dir.file("allowed_signers"), "alice " + publicLine + "\n");
  writeText(dir.file("verify.sig"), signature);
  VELLUM_TRY(sshKeygen(
      {"-Y", "verify", "-f", dir.file("allowed_signers"), "-I", "alice", "-n", ns, "-s", dir.file("verify.sig")},
      &message));
  return {};
}

}  // namespace keyset_test
