/*
 * Checks the wire encoding, the RSA size limits and the signature form on hand-made bytes, with no
 * key files or child processes. str and wireOf build the input or the expected bytes, which then
 * go through the put functions, WireReader, PublicKey or the signature functions. Byte strings are
 * compared as hex where a mismatch would otherwise print unreadable characters.
 */
#include "sshkey/sshkey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sshkey/wire.h"
#include "util/base64.h"
#include "util/text.h"

namespace {

// Takes a list because the bytes include zeros, which would end a string made from a plain
// literal.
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
  // Leading zeros are dropped, and one is put back when the top bit is set so the number does not
  // read as negative: 0x80 becomes length 2, then 00 80. Zero has length 0.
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
  // The top bit is set with no zero byte before it, which means a negative number, and readMpint
  // refuses those.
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
  // All 4 + 3 bytes are still there, so the length field was not consumed either.
  EXPECT_EQ(longer.rest().size(), 7u);
  // The largest 32-bit length: adding the four header bytes in 32 bits would wrap to 3 and seem to
  // fit.
  const std::string hugeWire = str({0xff, 0xff, 0xff, 0xff, 'a'});
  sshkey::WireReader huge(hugeWire);
  EXPECT_FALSE(huge.readString(s));
  const std::string threeWire = str({0, 0, 0});
  sshkey::WireReader three(threeWire);
  EXPECT_FALSE(three.readUint32(v));
}

std::string wireOf(std::initializer_list<std::string> strings) {
  std::string out;
  for (const auto& s : strings) sshkey::putString(out, s);
  return out;
}

// Keys embedded in signatures are untrusted: RSA keys too big to check in
// reasonable time are refused before any arithmetic.
TEST(PublicKey, RsaSizeBounds) {
  struct Case {
    std::size_t modulusBytes;
    std::size_t exponentBytes;
    std::string error;
  };
  // The modulus limit depends on the exponent: 2048 bytes pass with a 3-byte exponent, while 1024
  // bytes are refused with a 16-byte one. The top byte 0x7f has seven significant bits, so 4097
  // bytes make 4097 * 8 - 1 = 32775 bits.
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
    // The exponent comes before the modulus in an ssh-rsa key.
    sshkey::putMpint(wire, std::string(c.exponentBytes, '\x7f'));
    sshkey::putMpint(wire, std::string(c.modulusBytes, '\x7f'));
    auto key = sshkey::PublicKey::parseWire(wire);
    // Oversized keys still parse; the limit is applied in verify.
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->rsaBits(), c.modulusBytes * 8 - 1);
    // The signature is as long as the modulus and smaller in value, so an accepted size leads to a
    // plain "invalid signature".
    auto res = key->verify("data", {"rsa-sha2-512", std::string(c.modulusBytes, '\x01'), ""});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), c.error.empty() ? "sshkey: invalid signature" : c.error);
  }
}

TEST(Signature, WireForm) {
  // The explicit length 5 keeps the zero bytes; without it the string would stop after \x01. rest
  // is appended to the wire with no length of its own.
  sshkey::Signature sig{"sk-ssh-ed25519@openssh.com", "sigbytes", std::string("\x01\x00\x00\x00\x07", 5)};
  const std::string wire = sshkey::marshalSignature(sig);
  EXPECT_EQ(util::hexLower(wire), util::hexLower(wireOf({sig.format, sig.blob}) + sig.rest));
  auto back = sshkey::parseSignature(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->format, sig.format);
  EXPECT_EQ(back->blob, sig.blob);
  EXPECT_EQ(back->rest, sig.rest);
  // The format field takes 4 + 26 = 30 bytes, so these cuts fall before or inside its length,
  // right after it, inside the name, and at 33 one byte short of the blob's length.
  for (std::size_t n : {0, 3, 4, 10, 33}) {
    auto res = sshkey::parseSignature(wire.substr(0, n));
    ASSERT_FALSE(res) << n;
    EXPECT_EQ(res.error().text(), "sshkey: malformed signature: truncated field");
  }
}

}  // namespace
