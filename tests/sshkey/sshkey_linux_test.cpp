// Public keys made by ssh-keygen, which runs here as a child process: their
// fingerprints, wire forms and authorized_keys lines.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sshkey/ssh_tools.h"
#include "sshkey/sshkey.h"
#include "sshkey/wire.h"
#include "util/base64.h"
#include "util/text.h"

namespace {

using sshtest::readFile;
using sshtest::run;
using testutil::TempDir;

// One key pair on disk: name labels the test trace, path is the private key with the public half
// at path + ".pub", and bits is what rsaBits() must return, nullopt for a key that is not RSA.
struct GeneratedKey {
  std::string name;
  std::string path;
  std::optional<std::size_t> bits;
};

std::vector<GeneratedKey> generate(const TempDir& dir) {
  std::vector<GeneratedKey> keys;
  for (const auto& child : sshtest::fastKeySpecs()) {
    // The spec's bit count goes to keygen alone and the expected rsaBits() stays nullopt. An RSA
    // entry added to fastKeySpecs() would therefore fail the bits comparison below.
    keys.push_back({child.name, sshtest::keygen(dir, child.name, child.type, child.bits), std::nullopt});
  }
  keys.push_back({"rsa3072", sshtest::sharedRsaKey(), 3072});
  keys.push_back({"rsa1024", sshtest::keygen(dir, "rsa1024", "rsa", 1024), 1024});
  keys.push_back({"dsa", sshtest::keygen(dir, "dsa", "dsa"), std::nullopt});
  return keys;
}

// Fingerprints, wire forms and lines agree with ssh-keygen's own view.
TEST(PublicKey, KeysFromSshKeygen) {
  TempDir dir;
  for (const auto& k : generate(dir)) {
    SCOPED_TRACE(k.name);
    const std::string line = readFile(k.path + ".pub");
    auto parsed = sshkey::parseAuthorizedKey(line);
    ASSERT_TRUE(parsed) << parsed.error().text();
    const auto f = util::fields(line);
    // Type, base64 data and comment. The count of three holds only while the comments given to the
    // test keys have no blanks in them.
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(parsed->key.type(), f[0]);
    // The key's own line ends after the base64 data: the comment belongs to the parsed line, not
    // to the key.
    EXPECT_EQ(parsed->key.authorizedKey(), std::string(f[0]) + " " + std::string(f[1]));
    EXPECT_EQ(parsed->comment, f[2]);
    EXPECT_EQ(parsed->key.wire(), *util::base64Decode(f[1]));
    // Both sides are optionals, so for Ed25519, ECDSA and DSA keys this demands that no RSA size
    // is reported at all.
    EXPECT_EQ(parsed->key.rsaBits(), k.bits);

    auto listed = run("ssh-keygen", {"-l", "-E", "sha256", "-f", k.path + ".pub"});
    ASSERT_TRUE(listed);
    // ssh-keygen -l prints the size, the fingerprint, the comment and the type, so field 1 is the
    // fingerprint with its "SHA256:" prefix.
    EXPECT_EQ(parsed->key.fingerprint(), util::fields(*listed)[1]);

    auto again = sshkey::PublicKey::parseWire(parsed->key.wire());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, parsed->key);
  }
}

// Packs each string as an SSH wire string, a four-byte big-endian length and then the bytes. For
// example {"ssh-foo", "x"} becomes 4 + 7 + 4 + 1 = 16 bytes. Nothing is validated, so malformed
// keys can be built with it.
std::string wireOf(std::initializer_list<std::string> strings) {
  std::string out;
  for (const auto& s : strings) sshkey::putString(out, s);
  return out;
}

TEST(PublicKey, ParseWireIsStrict) {
  TempDir dir;
  const auto ed = sshkey::parseAuthorizedKey(readFile(sshtest::keygen(dir, "ed", "ed25519") + ".pub"))->key.wire();
  const auto ec = sshkey::parseAuthorizedKey(readFile(sshtest::keygen(dir, "ec", "ecdsa", 384) + ".pub"))->key.wire();
  const auto rsa = sshkey::parseAuthorizedKey(readFile(sshtest::sharedRsaKey() + ".pub"))->key.wire();

  // Every proper prefix of a real key fails, and so does any extra byte.
  for (const std::string* wire : {&ed, &ec, &rsa}) {
    // The loop starts at the empty string and stops one byte short of the whole key, so it cuts
    // inside length prefixes, inside field data and exactly between fields.
    for (std::size_t n = 0; n < wire->size(); ++n) {
      EXPECT_FALSE(sshkey::PublicKey::parseWire(wire->substr(0, n))) << n;
    }
    // The zero byte is built by count because the literal "\0" would convert to an empty string
    // and add nothing.
    auto extra = sshkey::PublicKey::parseWire(*wire + std::string(1, '\0'));
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().text(), "sshkey: malformed public key: trailing bytes");
  }

  // The views read here point into ec, which has to stay unchanged while they are in use. A P-384
  // point is 97 bytes: the marker 0x04, 48 bytes of x and 48 bytes of y.
  sshkey::WireReader r(ec);
  std::string_view type, curve, point;
  ASSERT_TRUE(r.readString(type) && r.readString(curve) && r.readString(point));
  std::string offCurve(point);
  // The last byte belongs to y. Changing its lowest bit keeps the length and the marker right, so
  // only a check of the curve equation can reject the point.
  offCurve.back() ^= 1;
  // Marker 0x03 and the 48 bytes of x, 49 bytes in all. It names a real point of the curve, so the
  // refusal is about the form and not the value.
  std::string compressed = "\x03" + std::string(point.substr(1, 48));
  std::string zero(point.size(), '\0');

  struct Case {
    std::string name;
    std::string wire;
    std::string error;  // empty: parses
  };
  const std::string pt(point);
  // The two P-256 cases fail for different reasons. In "curve mismatch" the type and the curve
  // field disagree; in "point of another curve" both say nistp256, but the point has 97 bytes
  // where P-256 needs 65. The "identity point" is the one-byte encoding of the point at infinity.
  const std::vector<Case> cases{
      {"unknown type", wireOf({"ssh-foo", "x"}), "sshkey: unsupported key type \"ssh-foo\""},
      {"certificate", wireOf({"ssh-ed25519-cert-v01@openssh.com", "x"}),
       "sshkey: unsupported key type \"ssh-ed25519-cert-v01@openssh.com\""},
      {"ed25519 short", wireOf({"ssh-ed25519", std::string(31, 'a')}), "sshkey: invalid ed25519 public key length"},
      {"point off the curve", wireOf({"ecdsa-sha2-nistp384", "nistp384", offCurve}), "sshkey: invalid nistp384 point"},
      {"compressed point", wireOf({"ecdsa-sha2-nistp384", "nistp384", compressed}), "sshkey: invalid nistp384 point"},
      {"zero point", wireOf({"ecdsa-sha2-nistp384", "nistp384", zero}), "sshkey: invalid nistp384 point"},
      {"identity point", wireOf({"ecdsa-sha2-nistp384", "nistp384", std::string(1, '\0')}),
       "sshkey: invalid nistp384 point"},
      {"curve mismatch", wireOf({"ecdsa-sha2-nistp256", "nistp384", pt}),
       "sshkey: curve \"nistp384\" does not match key type \"ecdsa-sha2-nistp256\""},
      {"point of another curve", wireOf({"ecdsa-sha2-nistp256", "nistp256", pt}), "sshkey: invalid nistp256 point"},
      {"sk-ed25519", wireOf({"sk-ssh-ed25519@openssh.com", std::string(32, 'k'), "ssh:"}), ""},
      {"sk-ed25519 without application", wireOf({"sk-ssh-ed25519@openssh.com", std::string(32, 'k')}),
       "sshkey: malformed public key: truncated field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = sshkey::PublicKey::parseWire(c.wire);
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().text();
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), c.error);
    }
  }
}

TEST(AuthorizedKey, Lines) {
  TempDir dir;
  // Only the base64 field is kept, as each case writes its own type, options and comment around
  // it. The std::string is a copy, since the text read from the file is a temporary that ends with
  // this statement.
  const std::string edB64(util::fields(readFile(sshtest::keygen(dir, "ed", "ed25519") + ".pub"))[1]);
  const std::string ec(util::fields(readFile(sshtest::keygen(dir, "ec", "ecdsa", 256) + ".pub"))[1]);
  struct Case {
    std::string name;
    std::string text;
    std::string wantType;  // empty: fails
    std::string wantComment;
    std::string wantError;
  };
  // A bad line does no harm when a key follows it, but with no key in the text its own error is
  // reported instead of "no key found". Blanks around a comment are trimmed and those inside it
  // kept. In "AAAA*" the offset counts from 0, so the star is at byte 4.
  const std::vector<Case> cases{
      {"plain", "ssh-ed25519 " + edB64 + " alice@host\n", "ssh-ed25519", "alice@host", ""},
      {"no comment", "ssh-ed25519 " + edB64, "ssh-ed25519", "", ""},
      {"comment with blanks", "ssh-ed25519 " + edB64 + "   my key  here \r\n", "ssh-ed25519", "my key  here", ""},
      {"comments and blanks first", "\n# a comment\n   \n\t# another\necdsa-sha2-nistp256 " + ec + " c\n",
       "ecdsa-sha2-nistp256", "c", ""},
      {"options", "no-pty,from=\"10.0.0.1\" ssh-ed25519 " + edB64 + " x", "ssh-ed25519", "x", ""},
      {"quoted options with blanks and commas",
       "command=\"echo a, b \\\"c\\\"\",no-agent-forwarding ssh-ed25519 " + edB64 + " y", "ssh-ed25519", "y", ""},
      {"first key wins", "ssh-ed25519 " + edB64 + " first\necdsa-sha2-nistp256 " + ec + " second\n", "ssh-ed25519",
       "first", ""},
      {"rest ignored", "ssh-ed25519 " + edB64 + " first\nthis is garbage\n", "ssh-ed25519", "first", ""},
      {"bad line skipped", "garbage line\necdsa-sha2-nistp256 " + ec + " second\n", "ecdsa-sha2-nistp256", "second",
       ""},
      {"empty", "", "", "", "sshkey: no key found"},
      {"only comments", "# x\n\n", "", "", "sshkey: no key found"},
      {"type mismatch", "ssh-rsa " + edB64, "", "",
       "sshkey: key type \"ssh-rsa\" does not match the key data (\"ssh-ed25519\")"},
      {"bad base64", "ssh-ed25519 AAAA*", "", "",
       "sshkey: bad base64 in public key: illegal base64 data at input byte 4"},
      {"type only", "ssh-ed25519", "", "", "sshkey: missing key data after the key type"},
      {"unterminated quote", "command=\"x ssh-ed25519 " + edB64, "", "", "sshkey: unterminated quote in key options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = sshkey::parseAuthorizedKey(c.text);
    // An empty wantComment is still compared on success: it demands an empty comment and does not
    // skip the check.
    if (!c.wantType.empty()) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->key.type(), c.wantType);
      EXPECT_EQ(res->comment, c.wantComment);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), c.wantError);
    }
  }
}

}  // namespace
