// Armor, hashes and the signatures kept in tests/data; the interplay with a
// live ssh-keygen is in sshsig_linux_test.cpp.

#include "sshsig/sshsig.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.h"
#include "util/base64.h"
#include "util/text.h"

namespace {

// Checks armor, hashing and verification without starting another program. Signatures kept as data
// files are verified with the right namespace, a wrong one and a shortened message. The armor
// tests cut the base64 of a blob into lines by hand and compare the text with what armor writes,
// then feed dearmor a range of layouts it must accept or refuse. The helper here turns a failed
// read into an exception, so a missing data file fails its test with the platform's error text.
std::string readFile(const std::string& path) {
  auto data = platform::readFile(path);
  if (!data) throw std::runtime_error(data.error().text());
  return *data;
}

// Signatures kept from an earlier ssh-keygen run (tests/data/ssh/README.md).
TEST(SshsigVectors, FromSshKeygen) {
  const std::string data = std::string(VELLUM_TEST_DATA) + "/ssh/";
  const std::string message = readFile(data + "message.txt");
  // A changed byte in the data file, such as a converted line end, would make the signatures below
  // fail for a reason that has nothing to do with the code. This stops the test first.
  ASSERT_EQ(message, "keyset payload bytes\n");
  struct Case {
    // sig and pub are file names under the data directory, ns is the namespace that was signed,
    // and other is one that must be refused.
    std::string sig, pub, ns, other;
  };
  // The vector type is spelled out because a bare braced list would not tell the compiler to build
  // Case objects. The temporary lives until the loop ends.
  for (const Case& c : std::vector<Case>{{"ed25519-sha512.sig", "ed25519.pub", "vellum-keyset", "vellum-checkpoint"},
                                         {"ed25519-sha256.sig", "ed25519.pub", "vellum-keyset", "vellum-pop"},
                                         {"ecdsa256-pop.sig", "ecdsa256.pub", "vellum-pop", "vellum-keyset"}}) {
    SCOPED_TRACE(c.sig);
    const std::string armored = readFile(data + c.sig);
    auto pub = sshsig::Verify(armored, message, c.ns);
    ASSERT_TRUE(pub) << pub.error().text();
    EXPECT_EQ(pub->authorizedKey() + " vector@vellum.test", util::trimSpace(readFile(data + c.pub)));
    auto other = sshsig::Verify(armored, message, c.other);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "sshsig: namespace mismatch: signature is for " + util::quote(c.ns) +
                                        ", expected " + util::quote(c.other));
    // The same text without its final line feed: line ends count as part of the message.
    auto changed = sshsig::Verify(armored, "keyset payload bytes", c.ns);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), "sshsig: signature does not verify");
  }
}

// Lines hold 70 characters, the last one what is left. Base64 takes four characters for every
// three bytes or part of three, so 54 bytes give 72 characters, split 70 and 2, and 106 bytes give
// 144, split 70, 70 and 4.
TEST(SshsigArmor, LineLayout) {
  struct Case {
    std::size_t blobLen;
    std::vector<std::size_t> lineLengths;
  };
  // 105 bytes: 140 base64 characters, exactly two full lines.
  const std::vector<Case> cases{{1, {4}}, {51, {68}}, {54, {70, 2}}, {105, {70, 70}}, {106, {70, 70, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blobLen);
    std::string blob(c.blobLen, '\xab');
    const std::string text = sshsig::armor(blob);
    std::string want = "-----BEGIN SSH SIGNATURE-----\n";
    const std::string b64 = util::base64Encode(blob);
    std::size_t at = 0;
    for (std::size_t n : c.lineLengths) {
      want += b64.substr(at, n) + "\n";
      at += n;
    }
    want += "-----END SSH SIGNATURE-----\n";
    // Guards the table itself: the listed lengths must add up to the whole base64 text, or the
    // expected armor would be incomplete.
    EXPECT_EQ(at, b64.size());
    EXPECT_EQ(text, want);
    EXPECT_EQ(*sshsig::dearmor(text), blob);
  }
}

TEST(SshsigArmor, Dearmor) {
  // These 79 bytes encode to 108 characters, which armor writes as lines of 70 and 38. That gives
  // the layout cases a real line break to move around.
  const std::string blob = "SSHSIG-some-bytes-that-are-long-enough-to-wrap-over-more-than-one-line-of-armor";
  const std::string b64 = util::base64Encode(blob);
  const std::string begin = "-----BEGIN SSH SIGNATURE-----";
  const std::string end = "-----END SSH SIGNATURE-----";
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: decodes to blob
  };
  // Blanks around and inside the armor are tolerated, including a no-break space at the end, but
  // other text outside the markers is not. In the overlap case one run of five dashes would have
  // to serve both markers, so matching the start and the end separately is not enough. The
  // position in the base64 error counts from the first base64 character: in "AB*D" the star is at
  // 2, although a line feed precedes the text.
  const std::vector<Case> cases{
      {"written", sshsig::armor(blob), ""},
      {"crlf", begin + "\r\n" + b64.substr(0, 70) + "\r\n" + b64.substr(70) + "\r\n" + end + "\r\n", ""},
      {"other widths and blanks",
       "\n\n  " + begin + "\n" + b64.substr(0, 10) + " \t" + b64.substr(10) + "\n" + end + "\n\n\xc2\xa0", ""},
      {"one line", begin + b64 + end, ""},
      {"text before", std::string("x") + sshsig::armor(blob), "sshsig: not an armored SSH signature"},
      {"text after", sshsig::armor(blob) + "x", "sshsig: not an armored SSH signature"},
      {"no end", begin + "\n" + b64 + "\n", "sshsig: not an armored SSH signature"},
      {"other label", "-----BEGIN SSH SIGNATURE----\n" + b64 + "\n" + end, "sshsig: not an armored SSH signature"},
      {"markers only overlap", "-----BEGIN SSH SIGNATURE-----END SSH SIGNATURE-----",
       "sshsig: not an armored SSH signature"},
      {"bad base64", begin + "\nAB*D\n" + end,
       "sshsig: bad base64 in armored signature: illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = sshsig::dearmor(c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(*res, blob);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), c.want);
    }
  }
}

TEST(SshsigHash, Algorithms) {
  EXPECT_EQ(util::hexLower(*sshsig::hashMessage("sha256", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::hexLower(*sshsig::hashMessage("sha512", "")),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  // Names are matched exactly, so upper case is refused like an unknown hash, and an empty name
  // gets the same error with empty quotes.
  for (std::string name : {"SHA512", "sha384", "sha1", ""}) {
    auto res = sshsig::hashMessage(name, "m");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "sshsig: unsupported hash algorithm " + util::quote(name));
  }
}

}  // namespace
