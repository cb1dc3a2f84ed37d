// Checkpoints signed by ssh-keygen, which runs here as a child process.

#include <gtest/gtest.h>

#include "keyset/test_support.h"
#include "translog/translog.h"

namespace {

using testutil::TempDir;

// One genuine signature over a well-formed body is reused with different expected keys, then the
// namespace, the body and the signer are varied one at a time. An empty `want` means the
// checkpoint must verify; otherwise it is the complete error text.
TEST(TranslogCheckpoint, VerifyWithSshKeygenSignatures) {
  TempDir dir;
  const std::string service = keyset_test::generateKey(dir, "service");
  const std::string other = keyset_test::generateKey(dir, "other");
  // The key path names the private half, used for signing; its public half is read from the same
  // path with ".pub" added.
  const auto pub = [](const std::string& path) {
    return sshkey::parseAuthorizedKey(keyset_test::readText(path + ".pub")).value().key;
  };
  const std::string body = "vellum-checkpoint/v1\norigin: vellum.test\nseq: 5\nhash: " + std::string(64, 'd') +
                           "\ntime: 2025-01-31T09:30:00Z\n";
  const std::string sig = keyset_test::sshKeygenSign(dir, service, "vellum-checkpoint", body);
  // Two lines are too few for a checkpoint, yet the signature over them is genuine, so parsing is
  // what must reject it. Paired with the other key it reports the key instead, which fixes the
  // order: signer first, then parsing.
  const std::string badBody = "vellum-checkpoint/v1\nseq: 5\n";
  const std::string badBodySig = keyset_test::sshKeygenSign(dir, service, "vellum-checkpoint", badBody);

  using Key = std::optional<sshkey::PublicKey>;
  const struct {
    const char* name;
    std::string body;
    std::string signature;
    Key expected;
    std::string want;
  } cases[] = {
      {"expected key", body, sig, pub(service), ""},
      {"no expected key", body, sig, std::nullopt, ""},
      {"signed by the other key, none expected", body,
       keyset_test::sshKeygenSign(dir, other, "vellum-checkpoint", body), std::nullopt, ""},
      {"unexpected key", body, sig, pub(other), "translog: checkpoint signed by unexpected service key"},
      {"keyset namespace", body, keyset_test::sshKeygenSign(dir, service, "vellum-keyset", body), pub(service),
       "sshsig: namespace mismatch: signature is for \"vellum-keyset\", expected \"vellum-checkpoint\""},
      {"body re-spaced", body + "\n", sig, std::nullopt, "sshsig: signature does not verify"},
      {"signed but malformed", badBody, badBodySig, pub(service), "translog: malformed checkpoint"},
      {"malformed and wrong key", badBody, badBodySig, pub(other),
       "translog: checkpoint signed by unexpected service key"},
  };
  for (const auto& c : cases) {
    auto cp = translog::VerifyCheckpoint(c.body, c.signature, c.expected);
    EXPECT_EQ(cp ? "" : cp.error().text(), c.want) << c.name;
    // The error case has no checkpoint to read, so the sequence is compared on success alone.
    if (cp) {
      EXPECT_EQ(cp->Seq, 5u) << c.name;
    }
  }
}

}  // namespace
