// The key table's OpenPGP lines, with keys made by a real gpg (a child
// process) in a temporary home.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/table_support.h"
#include "platform/files.h"
#include "platform/process.h"
#include "util/time.h"

namespace {

using table_test::at;
using table_test::table;

// A throwaway gpg home; the agent it starts is stopped again.
class GpgHome {
 public:
  // mkdtemp writes the generated name over the X's, so the template has to be a writable array and
  // not a string literal.
  GpgHome() {
    char tmpl[] = "/tmp/vellum-table-gpg.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  // The agent is stopped while its home still exists, because gpgconf picks the agent to stop by
  // that directory; only then is the directory removed. The result is ignored, as this is cleanup.
  ~GpgHome() {
    platform::ProcessSpec kill;
    kill.program = "gpgconf";
    kill.args = {"--homedir", dir_, "--kill", "gpg-agent"};
    kill.input = platform::ProcessSpec::Input::null;
    (void)platform::runProcess(kill);
    std::filesystem::remove_all(dir_);
  }
  // Two copies would share one directory, and the first to be destroyed would remove it under the
  // other.
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  // Runs gpg unattended: batch mode, loopback pinentry and an empty passphrase keep it from
  // prompting. These options come before the caller's, since gpg wants options ahead of the
  // command. An error from runProcess fails the test without ending it and gives "", which callers
  // can test for.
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
    // The faked clock applies to key generation alone; the listing below runs at the real time.
    if (!fakedTime.empty()) args = {"--faked-system-time", fakedTime};
    args.insert(args.end(), {"--quick-gen-key", uid, "ed25519", "sign", expire});
    run(args);
    const std::string colons = run({"--with-colons", "--fingerprint", uid});
    // Record lines look like "fpr:::::::::HEX:". The search starts at a newline, so it matches
    // only at the beginning of a line, and the first hit is the primary key's. Skipping five
    // characters passes "\nfpr:", the next search passes the empty fields, and the value ends at
    // the following colon.
    const auto pos = colons.find("\nfpr:");
    if (pos == std::string::npos) return "";
    const auto start = colons.find_first_not_of(':', pos + 5);
    return colons.substr(start, colons.find(':', start) - start);
  }

  // Uses the revocation certificate that gpg writes when it generates a key. Importing it marks
  // the key revoked in this home, so only exports made afterwards carry the revocation. The method
  // returns void because the ASSERT macros need that.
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
  // Made on 2020-01-01 with one day of validity, so the key material itself expired on 2020-01-02,
  // the date the table must show. The "!" freezes gpg's clock at that moment.
  const std::string old = gpg.generate("Old <old@example.org>", "1d", "20200101T000000!");
  const std::string revoked = gpg.generate("Revoked <revoked@example.org>", "never");
  ASSERT_FALSE(fresh.empty());
  ASSERT_FALSE(old.empty());
  ASSERT_FALSE(revoked.empty());
  // Has to come before the exports below, or the "revoked" entry would still show as active.
  gpg.revoke(revoked);

  auto entry = [](std::string armored, std::string fp, std::string label, std::optional<util::Time> expires) {
    keyset::PGPKey k;
    k.PublicKey = std::move(armored);
    k.Fingerprint = std::move(fp);
    k.Label = std::move(label);
    k.ExpiresAt = expires;
    return k;
  };
  // Armored like a key but with a body that holds none. Such an entry still gets its line, with no
  // algorithm after "GPG", and its status then rests on the entry's own expiry.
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

  // Lines follow the order of the entries, and labels are padded to the longest,
  // "revoked-expired", plus two blanks. Dates keep the offset they were given in: 22:00 on
  // 2021-06-30 at -04:00 is already 1 July in UTC, yet 2021-06-30 is expected.
  EXPECT_EQ(table(ks),
            "mail             GPG Ed25519  active     " + fresh + "\n" + "mail-until       GPG Ed25519  active     " +
                fresh + "\n" + "old              GPG Ed25519  expired 2020-01-02 " + old + "\n" +
                "revoked          GPG Ed25519  revoked in OpenPGP " + revoked + "\n" +
                "revoked-expired  GPG Ed25519  expired 2021-06-30 " + revoked + "\n" +
                "broken           GPG          active     0123456789ABCDEF0123456789ABCDEF01234567\n"
                "broken-expired   GPG          expired 2020-02-02 0123456789ABCDEF0123456789ABCDEF01234567\n");
}

}  // namespace
