// The key table and the short key type names; OpenPGP keys made by a real gpg
// are in table_linux_test.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/table_support.h"
#include "util/text.h"
#include "util/time.h"

namespace {

using table_test::at;
using table_test::table;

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
      // White space beyond ASCII separates fields too; other characters do not.
      {"\u00a0ssh-rsa AAAA", "RSA"},
      {"ssh-rsa\u2003AAAA", "RSA"},
      {"ssh-ed25519\u0085AAAA", "ED25519"},
      {"ssh-rsa\u00e9 AAAA", "ssh-rsa\u00e9"},
      {"ssh-rsa\x1c AAAA", "ssh-rsa\x1c"},
      {"\v\fssh-rsa\r\nAAAA", "RSA"},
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

}  // namespace
