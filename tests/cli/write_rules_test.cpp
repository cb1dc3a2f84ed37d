// The write path's small rules, in-process: the label rule publish and sync
// share, what counts as a private key file given as a public one, the text a
// challenge is asked for with, and the lock write commands take turns under.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cli/write_path.h"
#include "keyset/keyset.h"
#include "platform/lock.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(HasControlCharacter, BytesBelowBlankAndDeleteOnly) {
  struct Case {
    std::string text;
    bool control;
  };
  const Case cases[] = {
      {"", false},
      {"work laptop", false},
      {"Zo\xc3\xab's \xe2\x98\x95 desk", false},  // UTF-8 beyond ASCII is printable text
      {"\xc2\x85", false},                        // C1 controls are left to the terminal escaping
      {"~", false},
      {"a\tb", true},
      {"a\nb", true},
      {"a\rb", true},
      {std::string("a\0b", 3), true},
      {"\x1b[2J", true},
      {"\x1f", true},
      {"desk\x7f", true},
  };
  for (const auto& c : cases) EXPECT_EQ(keyset::HasControlCharacter(c.text), c.control) << c.text;
}

TEST(LooksLikePrivateKey, BeginLinesOfPrivateKeysOnly) {
  struct Case {
    std::string name;
    std::string text;
    bool privateKey;
  };
  const Case cases[] = {
      {"OpenSSH", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----\n", true},
      {"PEM RSA", "-----BEGIN RSA PRIVATE KEY-----\nMIIG\n-----END RSA PRIVATE KEY-----\n", true},
      {"PEM EC with CRLF", "-----BEGIN EC PRIVATE KEY-----\r\nMHcC\r\n-----END EC PRIVATE KEY-----\r\n", true},
      {"PKCS #8", "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n", true},
      {"PKCS #8 encrypted", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIF\n-----END ENCRYPTED PRIVATE KEY-----\n", true},
      {"after blank lines", "\n\n  -----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n", true},
      {"PuTTY", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", true},
      {"public key line", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINDjljjynD/a7WVWqMtZICU1FrsV8s+mLYpRq279k1JF laptop",
       false},
      {"RFC 4716 public key", "---- BEGIN SSH2 PUBLIC KEY ----\nAAAA\n---- END SSH2 PUBLIC KEY ----\n", false},
      {"PEM public key", "-----BEGIN PUBLIC KEY-----\nMCow\n-----END PUBLIC KEY-----\n", false},
      {"the words later on", "ssh-ed25519 AAAA -----BEGIN OPENSSH PRIVATE KEY-----", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::looksLikePrivateKey(c.text), c.privateKey) << c.name;
}

// Made by ssh-keygen -t ed25519 -C laptop.
const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINDjljjynD/a7WVWqMtZICU1FrsV8s+mLYpRq279k1JF";

TEST(ChallengeText, APlainKeyLineAsWrittenOtherwiseTheParsedKey) {
  struct Case {
    std::string name;
    std::string trimmed;  // the .pub file's text, trimmed
    std::string sent;
  };
  const Case cases[] = {
      {"blank before the comment", kKey + " laptop", kKey + " laptop"},
      {"tab before the comment", kKey + "\tlaptop", kKey + "\tlaptop"},
      {"blanks inside the comment", kKey + "  my  old\tlaptop", kKey + "  my  old\tlaptop"},
      {"no comment", kKey, kKey},
      {"tab after the type", "ssh-ed25519\t" + kKey.substr(12) + " laptop",
       "ssh-ed25519\t" + kKey.substr(12) + " laptop"},
      {"options in front", "no-pty,command=\"echo a\tb\" " + kKey + "\tlaptop", kKey + " laptop"},
      {"options, no comment", "restrict " + kKey, kKey},
      {"a comment line first", "# my laptop\n" + kKey + "\tlaptop", kKey + " laptop"},
      {"two key lines", kKey + "\tlaptop\n" + kKey + " again", kKey + " laptop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = keyset::ParseAuthorizedKey(c.trimmed);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(cli::challengeText(c.trimmed, *parsed), c.sent);
  }
}

TEST(AcquireWriteLock, WaitsOnceForAHolderAndSaysWhenItGivesUp) {
  testutil::TempDir dir;
  const std::string path = dir / "write.lock";
  int waits = 0;
  const auto waiting = [&waits] { ++waits; };

  {
    // Free: no wait, and the lock is held until it goes.
    auto first = cli::acquireWriteLock(path, 10ms, waiting);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(waits, 0);

    auto second = cli::acquireWriteLock(path, 50ms, waiting);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "another vellum command still holds " + path +
                                         " after 50ms \xE2\x80\x94 let it finish (or end it), then run this command "
                                         "again");
    EXPECT_EQ(waits, 1);
  }

  // Released with its holder.
  auto again = cli::acquireWriteLock(path, 10ms, waiting);
  EXPECT_TRUE(again) << again.error().text();
  EXPECT_EQ(waits, 1);

  // A lock that cannot be made at all is no reason to wait.
  const std::string nowhere = dir / "missing/write.lock";
  auto broken = cli::acquireWriteLock(nowhere, 10ms, waiting);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text().rfind("open " + nowhere + ": ", 0), 0u) << broken.error().text();
  EXPECT_EQ(waits, 1);
}

}  // namespace
