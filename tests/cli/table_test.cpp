// The key table and the short key type names, with OpenPGP keys made by a
// real gpg in a temporary home.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "platform/files.h"
#include "platform/process.h"
#include "util/text.h"
#include "util/time.h"

namespace {

util::Time at(const char* rfc3339) {
  auto t = util::parseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : util::Time{};
}

std::string table(const keyset::Keyset& ks) {
  testing::internal::CaptureStdout();
  cli::printKeysetTable(ks);
  return testing::internal::GetCapturedStdout();
}

TEST(KeyTypeShort, MapsTheFirstField) {
  struct Case {
    std::string publicKey;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"", "?"},
      {" \t ", "?"},
      {"ssh-rsa AAAAB3NzaC1yc2E comment", "RSA"},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", "ED25519"},
      {"  ssh-ed25519\tAAAAC3NzaC1lZDI1NTE5", "ED25519"},
      {"sk-ssh-ed25519@openssh.com AAAA", "ED25519-SK"},
      {"sk-ecdsa-sha2-nistp256@openssh.com AAAA", "ECDSA-SK"},
      {"ecdsa-sha2-nistp256 AAAA", "ECDSA"},
      {"ecdsa-sha2-nistp384 AAAA", "ECDSA"},
      {"ecdsa-", "ECDSA"},
      {"ecdsa AAAA", "ecdsa"},
      {"ssh-dss AAAA", "ssh-dss"},
      {"sk-ecdsa-sha2-nistp384@openssh.com AAAA", "sk-ecdsa-sha2-nistp384@openssh.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::keyTypeShort(c.publicKey), c.shown) << util::quote(c.publicKey);
}

TEST(KeysetTable, EmptyKeysetPrintsNothing) { EXPECT_EQ(table(keyset::Keyset{}), ""); }

TEST(KeysetTable, SshKeysAndRevocations) {
  keyset::Keyset ks;
  auto key = [](std::string pub, std::string fp, std::string label, std::optional<util::Time> expires) {
    keyset::Key k;
    k.PublicKey = std::move(pub);
    k.Fingerprint = std::move(fp);
    k.Label = std::move(label);
    k.ExpiresAt = expires;
    return k;
  };
  ks.Keys = {
      key("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 me@host", "SHA256:one", "laptop", std::nullopt),
      // The date is the one in the offset written (UTC would be 2100-01-01).
      key("ecdsa-sha2-nistp384 AAAA", "SHA256:two", "work", at("2099-12-31T23:30:00-02:00")),
      // Twelve characters in 23 bytes: padded by characters.
      key("ssh-rsa AAAA", "SHA256:three", "ключ-ноутбук", at("2001-02-03T23:00:00-05:00")),
      key("ssh-dss AAAA", "SHA256:four", "a-label-longer-than-sixteen", std::nullopt),
      // A terminal escape sequence from the service is shown escaped.
      key("ssh-ed25519 AAAA", "SHA256:five", "evil\x1b[2J", std::nullopt),
  };
  keyset::Revocation bare;
  bare.Fingerprint = "SHA256:gone";
  bare.RevokedAt = at("2024-05-06T01:00:00+03:00");
  keyset::Revocation withReason;
  withReason.Fingerprint = "SHA256:lost";
  withReason.Label = "old-phone";
  withReason.RevokedAt = at("2025-01-31T09:30:00Z");
  withReason.Reason = "lost on a train\a";
  ks.Revoked = {bare, withReason};

  EXPECT_EQ(table(ks),
            "laptop           ED25519      active     SHA256:one\n"
            "work             ECDSA        active (until 2099-12-31) SHA256:two\n"
            "ключ-ноутбук     RSA          expired 2001-02-03 SHA256:three\n"
            "a-label-longer-than-sixteen ssh-dss      active     SHA256:four\n"
            "evil\\x1b[2J      ED25519      active     SHA256:five\n"
            "                              revoked 2024-05-06\n"
            "old-phone                     revoked 2025-01-31 (lost on a train\\a)\n");
}

// A throwaway gpg home; the agent it starts is stopped again.
class GpgHome {
 public:
  GpgHome() {
    char tmpl[] = "/tmp/vellum-table-gpg.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~GpgHome() {
    platform::ProcessSpec kill;
    kill.program = "gpgconf";
    kill.args = {"--homedir", dir_, "--kill", "gpg-agent"};
    kill.input = platform::ProcessSpec::Input::null;
    (void)platform::runProcess(kill);
    std::filesystem::remove_all(dir_);
  }
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  std::string run(std::vector<std::string> args) {
    std::vector<std::string> all = {"--homedir",       dir_,       "--batch",      "--quiet",
                                    "--pinentry-mode", "loopback", "--passphrase", ""};
    all.insert(all.end(), args.begin(), args.end());
    platform::ProcessSpec child;
    child.program = "gpg";
    child.args = all;
    child.input = platform::ProcessSpec::Input::null;
    child.captureOutput = true;
    auto r = platform::runProcess(child);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? r->output : "";
  }

  // Generates a key and returns its fingerprint.
  std::string generate(const std::string& uid, const std::string& expire, const std::string& fakedTime = "") {
    std::vector<std::string> args;
    if (!fakedTime.empty()) args = {"--faked-system-time", fakedTime};
    args.insert(args.end(), {"--quick-gen-key", uid, "ed25519", "sign", expire});
    run(args);
    const std::string colons = run({"--with-colons", "--fingerprint", uid});
    const auto pos = colons.find("\nfpr:");
    if (pos == std::string::npos) return "";
    const auto start = colons.find_first_not_of(':', pos + 5);
    return colons.substr(start, colons.find(':', start) - start);
  }

  void revoke(const std::string& fingerprint) {
    auto cert = platform::readFile(dir_ + "/openpgp-revocs.d/" + fingerprint + ".rev");
    ASSERT_TRUE(cert.has_value());
    // gpg stores the certificate with its armor line disarmed by a leading colon.
    std::string text = *cert;
    const auto colon = text.find(":-----BEGIN PGP PUBLIC KEY BLOCK-----");
    ASSERT_NE(colon, std::string::npos);
    text.erase(colon, 1);
    const std::string path = dir_ + "/revoke.asc";
    ASSERT_TRUE(platform::writeFile(path, text, 0600).has_value());
    run({"--import", path});
  }

  std::string exportKey(const std::string& fingerprint) { return run({"--armor", "--export", fingerprint}); }

 private:
  std::string dir_;
};

TEST(KeysetTable, PgpKeyStatus) {
  GpgHome gpg;
  const std::string fresh = gpg.generate("Fresh <fresh@example.org>", "never");
  const std::string old = gpg.generate("Old <old@example.org>", "1d", "20200101T000000!");
  const std::string revoked = gpg.generate("Revoked <revoked@example.org>", "never");
  ASSERT_FALSE(fresh.empty());
  ASSERT_FALSE(old.empty());
  ASSERT_FALSE(revoked.empty());
  gpg.revoke(revoked);

  auto entry = [](std::string armored, std::string fp, std::string label, std::optional<util::Time> expires) {
    keyset::PGPKey k;
    k.PublicKey = std::move(armored);
    k.Fingerprint = std::move(fp);
    k.Label = std::move(label);
    k.ExpiresAt = expires;
    return k;
  };
  const std::string garbage =
      "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nbm90IGEga2V5\n-----END PGP PUBLIC KEY BLOCK-----\n";
  keyset::Keyset ks;
  ks.PGPKeys = {
      entry(gpg.exportKey(fresh), fresh, "mail", std::nullopt),
      // A future entry expiry does not show on OpenPGP lines.
      entry(gpg.exportKey(fresh), fresh, "mail-until", at("2099-01-01T00:00:00Z")),
      entry(gpg.exportKey(old), old, "old", std::nullopt),
      entry(gpg.exportKey(revoked), revoked, "revoked", std::nullopt),
      // The entry's own expiry wins over the key material.
      entry(gpg.exportKey(revoked), revoked, "revoked-expired", at("2021-06-30T22:00:00-04:00")),
      entry(garbage, "0123456789ABCDEF0123456789ABCDEF01234567", "broken", std::nullopt),
      entry(garbage, "0123456789ABCDEF0123456789ABCDEF01234567", "broken-expired", at("2020-02-02T00:00:00Z")),
  };

  EXPECT_EQ(table(ks),
            "mail             GPG Ed25519  active     " + fresh + "\n" + "mail-until       GPG Ed25519  active     " +
                fresh + "\n" + "old              GPG Ed25519  expired 2020-01-02 " + old + "\n" +
                "revoked          GPG Ed25519  revoked in OpenPGP " + revoked + "\n" +
                "revoked-expired  GPG Ed25519  expired 2021-06-30 " + revoked + "\n" +
                "broken           GPG          active     0123456789ABCDEF0123456789ABCDEF01234567\n"
                "broken-expired   GPG          expired 2020-02-02 0123456789ABCDEF0123456789ABCDEF01234567\n");
}

}  // namespace
