#include "sshkey/sshkey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sshkey/ssh_tools.h"
#include "sshkey/wire.h"
#include "util/base64.h"
#include "util/text.h"

namespace {

using sshtest::readFile;
using sshtest::run;
using sshtest::TempDir;

std::string str(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Wire, Mpint) {
  struct Case {
    std::string magnitude;
    std::string wire;
  };
  const std::vector<Case> cases{
      {"", str({0, 0, 0, 0})},
      {str({0, 0}), str({0, 0, 0, 0})},
      {str({0x01}), str({0, 0, 0, 1, 0x01})},
      {str({0x00, 0x7f}), str({0, 0, 0, 1, 0x7f})},
      {str({0x80}), str({0, 0, 0, 2, 0x00, 0x80})},
      {str({0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7}),
       str({0, 0, 0, 8, 0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7})},
  };
  for (const auto& c : cases) {
    std::string out;
    sshkey::putMpint(out, c.magnitude);
    EXPECT_EQ(util::hexLower(out), util::hexLower(c.wire));
    sshkey::WireReader r(out);
    std::string_view back;
    ASSERT_TRUE(r.readMpint(back));
    std::string_view want = c.magnitude;
    while (!want.empty() && want.front() == '\0') want.remove_prefix(1);
    EXPECT_EQ(back, want);
    EXPECT_TRUE(r.empty());
  }
  const std::string negativeWire = str({0, 0, 0, 1, 0x80});
  sshkey::WireReader negative(negativeWire);
  std::string_view m;
  EXPECT_FALSE(negative.readMpint(m));
}

TEST(Wire, ReaderNeverRunsPastTheEnd) {
  std::string data;
  sshkey::putUint32(data, 7);
  sshkey::putString(data, "abc");
  data.push_back('\x05');
  EXPECT_EQ(util::hexLower(data), "000000070000000361626305");

  sshkey::WireReader r(data);
  std::uint32_t v = 0;
  std::string_view s;
  std::uint8_t b = 0;
  ASSERT_TRUE(r.readUint32(v));
  EXPECT_EQ(v, 7u);
  ASSERT_TRUE(r.readString(s));
  EXPECT_EQ(s, "abc");
  ASSERT_TRUE(r.readByte(b));
  EXPECT_EQ(b, 5);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.readByte(b));
  EXPECT_FALSE(r.readUint32(v));

  // A length that runs past the end fails and consumes nothing.
  const std::string longerWire = str({0, 0, 0, 4, 'a', 'b', 'c'});
  sshkey::WireReader longer(longerWire);
  EXPECT_FALSE(longer.readString(s));
  EXPECT_EQ(longer.rest().size(), 7u);
  const std::string hugeWire = str({0xff, 0xff, 0xff, 0xff, 'a'});
  sshkey::WireReader huge(hugeWire);
  EXPECT_FALSE(huge.readString(s));
  const std::string threeWire = str({0, 0, 0});
  sshkey::WireReader three(threeWire);
  EXPECT_FALSE(three.readUint32(v));
}

struct GeneratedKey {
  std::string name;
  std::string path;
  std::optional<std::size_t> bits;
};

std::vector<GeneratedKey> generate(const TempDir& dir) {
  std::vector<GeneratedKey> keys;
  for (const auto& child : sshtest::fastKeySpecs()) {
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
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(parsed->key.type(), f[0]);
    EXPECT_EQ(parsed->key.authorizedKey(), std::string(f[0]) + " " + std::string(f[1]));
    EXPECT_EQ(parsed->comment, f[2]);
    EXPECT_EQ(parsed->key.wire(), *util::base64Decode(f[1]));
    EXPECT_EQ(parsed->key.rsaBits(), k.bits);

    auto listed = run("ssh-keygen", {"-l", "-E", "sha256", "-f", k.path + ".pub"});
    ASSERT_TRUE(listed);
    EXPECT_EQ(parsed->key.fingerprint(), util::fields(*listed)[1]);

    auto again = sshkey::PublicKey::parseWire(parsed->key.wire());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, parsed->key);
  }
}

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
    for (std::size_t n = 0; n < wire->size(); ++n) {
      EXPECT_FALSE(sshkey::PublicKey::parseWire(wire->substr(0, n))) << n;
    }
    auto extra = sshkey::PublicKey::parseWire(*wire + std::string(1, '\0'));
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().text(), "sshkey: malformed public key: trailing bytes");
  }

  sshkey::WireReader r(ec);
  std::string_view type, curve, point;
  ASSERT_TRUE(r.readString(type) && r.readString(curve) && r.readString(point));
  std::string offCurve(point);
  offCurve.back() ^= 1;
  std::string compressed = "\x03" + std::string(point.substr(1, 48));
  std::string zero(point.size(), '\0');

  struct Case {
    std::string name;
    std::string wire;
    std::string error;  // empty: parses
  };
  const std::string pt(point);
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

// Keys embedded in signatures are untrusted: RSA keys too big to check in
// reasonable time are refused before any arithmetic.
TEST(PublicKey, RsaSizeBounds) {
  struct Case {
    std::size_t modulusBytes;
    std::size_t exponentBytes;
    std::string error;
  };
  const std::vector<Case> cases{
      {4097, 3, "sshkey: RSA key of 32775 bits is too large to check"},
      {2048, 3, ""},
      {1024, 16, "sshkey: RSA key of 8191 bits is too large to check"},
      {384, 384, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modulusBytes);
    std::string wire;
    sshkey::putString(wire, "ssh-rsa");
    sshkey::putMpint(wire, std::string(c.exponentBytes, '\x7f'));
    sshkey::putMpint(wire, std::string(c.modulusBytes, '\x7f'));
    auto key = sshkey::PublicKey::parseWire(wire);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->rsaBits(), c.modulusBytes * 8 - 1);
    auto res = key->verify("data", {"rsa-sha2-512", std::string(c.modulusBytes, '\x01'), ""});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), c.error.empty() ? "sshkey: invalid signature" : c.error);
  }
}

TEST(AuthorizedKey, Lines) {
  TempDir dir;
  const std::string edB64(util::fields(readFile(sshtest::keygen(dir, "ed", "ed25519") + ".pub"))[1]);
  const std::string ec(util::fields(readFile(sshtest::keygen(dir, "ec", "ecdsa", 256) + ".pub"))[1]);
  struct Case {
    std::string name;
    std::string text;
    std::string wantType;  // empty: fails
    std::string wantComment;
    std::string wantError;
  };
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

TEST(Signature, WireForm) {
  sshkey::Signature sig{"sk-ssh-ed25519@openssh.com", "sigbytes", std::string("\x01\x00\x00\x00\x07", 5)};
  const std::string wire = sshkey::marshalSignature(sig);
  EXPECT_EQ(util::hexLower(wire), util::hexLower(wireOf({sig.format, sig.blob}) + sig.rest));
  auto back = sshkey::parseSignature(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->format, sig.format);
  EXPECT_EQ(back->blob, sig.blob);
  EXPECT_EQ(back->rest, sig.rest);
  for (std::size_t n : {0, 3, 4, 10, 33}) {
    auto res = sshkey::parseSignature(wire.substr(0, n));
    ASSERT_FALSE(res) << n;
    EXPECT_EQ(res.error().text(), "sshkey: malformed signature: truncated field");
  }
}

}  // namespace
