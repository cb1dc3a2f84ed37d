// Validation rules, key policy, patterns and lookups of the keyset document.

#include "keyset/keyset.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "keyset/test_support.h"
#include "util/base64.h"
#include "util/text.h"

namespace {

using keyset_test::armoredBlock;
using keyset_test::at;
using keyset_test::kDSAFP;
using keyset_test::kIdentityFP;
using keyset_test::kLaptopFP;
using keyset_test::kPGPFingerprint;
using keyset_test::kRSA2048FP;
using keyset_test::kRSA3072FP;
using keyset_test::kSecondFP;
using keyset_test::pubKey;
using keyset_test::pubLine;
using keyset_test::sshEntry;
using keyset_test::validKeyset;

std::string statusText(const util::Status& st) { return st ? "" : st.error().text(); }

// The whole message of ParseAuthorizedKey for a line, built from the key
// library's own text so the composition is what the tests pin down.
std::string badLine(const std::string& line) {
  auto lib = sshkey::parseAuthorizedKey(line);
  EXPECT_FALSE(lib.has_value()) << line;
  return "keyset: bad public key line: " + (lib ? std::string() : lib.error().text());
}

keyset::PGPKey pgpEntry(const std::string& fingerprint, const std::string& label,
                        const std::string& block = armoredBlock()) {
  keyset::PGPKey p;
  p.PublicKey = block;
  p.Fingerprint = fingerprint;
  p.Label = label;
  p.AddedAt = at("2025-01-31T09:30:00Z");
  return p;
}

// 40 upper-case hex digits, distinct per n.
std::string pgpFingerprint(int n) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%040X", n + 1);
  return buf;
}

// A block of exactly `size` bytes: filler lines inside the armor.
std::string blockOfSize(std::size_t size) {
  const std::string shell = armoredBlock("");
  std::string body(size - shell.size(), 'A');
  body.back() = '\n';
  return armoredBlock(body);
}

struct RuleCase {
  const char* name;
  std::function<void(keyset::Keyset&)> change;
  std::string want;  // empty: the keyset is valid
};

TEST(KeysetValidate, RulesInOrder) {
  const RuleCase cases[] = {
      {"baseline", [](keyset::Keyset&) {}, ""},
      // 1 format
      {"format v2", [](keyset::Keyset& ks) { ks.Format = "vellum-keyset/v2"; },
       "keyset: unsupported format \"vellum-keyset/v2\""},
      {"format empty, bad handle too", [](keyset::Keyset& ks) { ks.Format = ""; ks.Handle = "-"; },
       "keyset: unsupported format \"\""},
      // 2 handle
      {"handle upper case", [](keyset::Keyset& ks) { ks.Handle = "Alice"; }, "keyset: invalid handle \"Alice\""},
      {"handle with newline", [](keyset::Keyset& ks) { ks.Handle = "alice\n"; ks.Sequence = 0; },
       "keyset: invalid handle \"alice\\n\""},
      // 3 sequence
      {"sequence 0", [](keyset::Keyset& ks) { ks.Sequence = 0; ks.IssuedAt = util::Time(); },
       "keyset: sequence must be >= 1"},
      {"sequence max", [](keyset::Keyset& ks) { ks.Sequence = UINT64_MAX; }, ""},
      // 4 timestamps set
      {"issued_at unset", [](keyset::Keyset& ks) { ks.IssuedAt = util::Time(); },
       "keyset: issued_at and valid_until are required"},
      {"valid_until unset", [](keyset::Keyset& ks) { ks.ValidUntil = util::Time(); },
       "keyset: issued_at and valid_until are required"},
      {"issued_at zero instant in another offset",
       [](keyset::Keyset& ks) { ks.IssuedAt = at("0001-01-01T01:00:00+01:00"); },
       "keyset: issued_at and valid_until are required"},
      // 5 order
      {"valid_until equal", [](keyset::Keyset& ks) { ks.ValidUntil = ks.IssuedAt; },
       "keyset: valid_until must be after issued_at"},
      {"valid_until equal instant, other offset",
       [](keyset::Keyset& ks) { ks.ValidUntil = at("2025-01-31T10:30:00+01:00"); },
       "keyset: valid_until must be after issued_at"},
      {"valid_until before", [](keyset::Keyset& ks) { ks.ValidUntil = at("2025-01-30T09:30:00Z"); },
       "keyset: valid_until must be after issued_at"},
      // 6 window
      {"window 720h", [](keyset::Keyset& ks) { ks.ValidUntil = at("2025-03-02T09:30:00Z"); }, ""},
      {"window 720h across offsets", [](keyset::Keyset& ks) { ks.ValidUntil = at("2025-03-02T10:30:00+01:00"); },
       ""},
      {"window 720h1s", [](keyset::Keyset& ks) { ks.ValidUntil = at("2025-03-02T09:30:01Z"); },
       "keyset: validity window exceeds maximum of 720h0m0s"},
      {"window 720h and 1ns", [](keyset::Keyset& ks) { ks.ValidUntil = at("2025-03-02T09:30:00.000000001Z"); },
       "keyset: validity window exceeds maximum of 720h0m0s"},
      // Centuries do not fit a nanosecond duration; a wrapped difference
      // must not pass for a short window.
      {"window of four centuries", [](keyset::Keyset& ks) { ks.ValidUntil = at("2425-01-31T09:30:00Z"); },
       "keyset: validity window exceeds maximum of 720h0m0s"},
      {"window of millennia",
       [](keyset::Keyset& ks) {
         ks.IssuedAt = at("0001-01-01T00:00:01Z");
         ks.ValidUntil = at("9999-12-31T23:59:59Z");
       },
       "keyset: validity window exceeds maximum of 720h0m0s"},
      // 7 identity key
      {"identity key garbage", [](keyset::Keyset& ks) { ks.IdentityKey = "ssh-ed25519 !!!"; },
       "keyset: identity_key: " + badLine("ssh-ed25519 !!!")},
      {"identity key empty", [](keyset::Keyset& ks) { ks.IdentityKey = "  "; },
       "keyset: identity_key: " + badLine("")},
      {"identity key not under the policy", [](keyset::Keyset& ks) { ks.IdentityKey = pubLine("rsa2048.pub"); }, ""},
      {"identity key also listed as a key", [](keyset::Keyset& ks) {
         ks.Keys.push_back(sshEntry("identity_ed25519.pub", kIdentityFP, "id"));
       }, ""},
      {"identity key revoked", [](keyset::Keyset& ks) { ks.Revoked[0].Fingerprint = kIdentityFP; }, ""},
      // 8 keys
      {"key line unparsable",
       [](keyset::Keyset& ks) {
         ks.Keys.push_back(ks.Keys[0]);
         ks.Keys[1].PublicKey = "not a key";
       },
       "keyset: keys[1]: " + badLine("not a key")},
      {"fingerprint with padding",
       [](keyset::Keyset& ks) { ks.Keys[0].Fingerprint = std::string(kLaptopFP) + "="; },
       std::string("keyset: keys[0]: fingerprint mismatch (computed ") + kLaptopFP + ", declared " + kLaptopFP +
           "=)"},
      {"fingerprint of another key", [](keyset::Keyset& ks) { ks.Keys[0].Fingerprint = kSecondFP; },
       std::string("keyset: keys[0]: fingerprint mismatch (computed ") + kLaptopFP + ", declared " + kSecondFP +
           ")"},
      {"RSA 2048", [](keyset::Keyset& ks) { ks.Keys.push_back(sshEntry("rsa2048.pub", kRSA2048FP, "old box")); },
       "keyset: keys[1] (old box): keyset: RSA keys below 3072 bits are not accepted (got 2048)"},
      {"RSA 3072", [](keyset::Keyset& ks) { ks.Keys.push_back(sshEntry("rsa3072.pub", kRSA3072FP, "rsa")); }, ""},
      {"DSA", [](keyset::Keyset& ks) { ks.Keys.insert(ks.Keys.begin(), sshEntry("dsa.pub", kDSAFP, "")); },
       "keyset: keys[0] (): keyset: DSA keys are not accepted"},
      {"mismatch before policy",
       [](keyset::Keyset& ks) { ks.Keys.push_back(sshEntry("rsa2048.pub", kLaptopFP, "old box")); },
       std::string("keyset: keys[1]: fingerprint mismatch (computed ") + kRSA2048FP + ", declared " + kLaptopFP +
           ")"},
      {"duplicate keys",
       [](keyset::Keyset& ks) {
         ks.Keys.push_back(ks.Keys[0]);
         ks.Keys[1].Label = "other label";
       },
       std::string("keyset: duplicate key fingerprint ") + kLaptopFP},
      {"duplicate reported before a later bad entry",
       [](keyset::Keyset& ks) {
         ks.Keys.push_back(ks.Keys[0]);
         ks.Keys.push_back(ks.Keys[0]);
         ks.Keys[2].PublicKey = "bad";
       },
       std::string("keyset: duplicate key fingerprint ") + kLaptopFP},
      {"key options and comment allowed",
       [](keyset::Keyset& ks) { ks.Keys[0].PublicKey = "no-pty " + ks.Keys[0].PublicKey + " a comment\n"; }, ""},
      // 9 OpenPGP count
      {"20 OpenPGP keys",
       [](keyset::Keyset& ks) {
         ks.PGPKeys.clear();
         for (int i = 0; i < 20; ++i) ks.PGPKeys.push_back(pgpEntry(pgpFingerprint(i), "k"));
       },
       ""},
      {"21 OpenPGP keys",
       [](keyset::Keyset& ks) {
         ks.PGPKeys.clear();
         for (int i = 0; i < 21; ++i) ks.PGPKeys.push_back(pgpEntry(pgpFingerprint(i), "k"));
         ks.PGPKeys[3].Fingerprint = "bad";
       },
       "keyset: at most 20 GPG keys"},
      {"21 OpenPGP keys after a bad SSH key",
       [](keyset::Keyset& ks) {
         for (int i = 0; i < 21; ++i) ks.PGPKeys.push_back(pgpEntry(pgpFingerprint(i), "k"));
         ks.Keys.push_back(sshEntry("dsa.pub", kDSAFP, "d"));
       },
       "keyset: keys[1] (d): keyset: DSA keys are not accepted"},
      // 10 OpenPGP entries
      {"OpenPGP fingerprint lower case",
       [](keyset::Keyset& ks) { ks.PGPKeys.push_back(pgpEntry("0123456789abcdef0123456789abcdef01234568", "x")); },
       "keyset: pgp_keys[1]: fingerprint must be uppercase hex (40 or 64 digits)"},
      {"OpenPGP fingerprint with spaces",
       [](keyset::Keyset& ks) {
         ks.PGPKeys[0].Fingerprint = "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567";
       },
       "keyset: pgp_keys[0]: fingerprint must be uppercase hex (40 or 64 digits)"},
      {"OpenPGP fingerprint of 50 digits",
       [](keyset::Keyset& ks) { ks.PGPKeys[0].Fingerprint = std::string(kPGPFingerprint) + "0123456789"; },
       "keyset: pgp_keys[0]: fingerprint must be uppercase hex (40 or 64 digits)"},
      {"OpenPGP fingerprint with a line feed",
       [](keyset::Keyset& ks) { ks.PGPKeys[0].Fingerprint = std::string(kPGPFingerprint) + "\n"; },
       "keyset: pgp_keys[0]: fingerprint must be uppercase hex (40 or 64 digits)"},
      {"OpenPGP fingerprint of 64 digits",
       [](keyset::Keyset& ks) { ks.PGPKeys[0].Fingerprint = std::string(64, 'F'); }, ""},
      {"block of exactly 64 KiB", [](keyset::Keyset& ks) { ks.PGPKeys[0].PublicKey = blockOfSize(65536); }, ""},
      {"block of 64 KiB and a blank",
       [](keyset::Keyset& ks) { ks.PGPKeys[0].PublicKey = blockOfSize(65536) + " "; },
       "keyset: pgp_keys[0] (mail): public_key must be one ASCII-armored OpenPGP public key block of at most 64 "
       "KiB"},
      {"two blocks", [](keyset::Keyset& ks) { ks.PGPKeys[0].PublicKey = armoredBlock() + armoredBlock(); },
       "keyset: pgp_keys[0] (mail): public_key must be one ASCII-armored OpenPGP public key block of at most 64 "
       "KiB"},
      {"private key block",
       [](keyset::Keyset& ks) {
         ks.PGPKeys[0].PublicKey =
             "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlFgEZ5y=\n-----END PGP PRIVATE KEY BLOCK-----\n";
       },
       "keyset: pgp_keys[0] (mail): public_key must be one ASCII-armored OpenPGP public key block of at most 64 "
       "KiB"},
      {"signature inside the block",
       [](keyset::Keyset& ks) {
         ks.PGPKeys[0].PublicKey = armoredBlock("-----BEGIN PGP SIGNATURE-----\n=x\n");
       },
       "keyset: pgp_keys[0] (mail): public_key must be one ASCII-armored OpenPGP public key block of at most 64 "
       "KiB"},
      {"text around the block", [](keyset::Keyset& ks) { ks.PGPKeys[0].PublicKey = "x" + armoredBlock(); },
       "keyset: pgp_keys[0] (mail): public_key must be one ASCII-armored OpenPGP public key block of at most 64 "
       "KiB"},
      {"white space around the block",
       [](keyset::Keyset& ks) { ks.PGPKeys[0].PublicKey = "\n\t " + armoredBlock() + "\r\n\n"; }, ""},
      {"duplicate OpenPGP key", [](keyset::Keyset& ks) { ks.PGPKeys.push_back(pgpEntry(kPGPFingerprint, "again")); },
       std::string("keyset: duplicate key fingerprint ") + kPGPFingerprint},
      // 11 revocations
      {"revocation without fingerprint", [](keyset::Keyset& ks) { ks.Revoked[0].Fingerprint.clear(); },
       "keyset: revoked[0]: fingerprint and revoked_at are required"},
      {"revocation without time",
       [](keyset::Keyset& ks) {
         ks.Revoked.push_back(ks.Revoked[0]);
         ks.Revoked[1].RevokedAt = util::Time();
       },
       "keyset: revoked[1]: fingerprint and revoked_at are required"},
      {"SSH key active and revoked", [](keyset::Keyset& ks) { ks.Revoked[0].Fingerprint = kLaptopFP; },
       std::string("keyset: fingerprint ") + kLaptopFP + " is both active and revoked"},
      {"OpenPGP key active and revoked", [](keyset::Keyset& ks) { ks.Revoked[0].Fingerprint = kPGPFingerprint; },
       std::string("keyset: fingerprint ") + kPGPFingerprint + " is both active and revoked"},
      {"same key revoked twice, any text", [](keyset::Keyset& ks) {
         ks.Revoked.push_back(ks.Revoked[0]);
         ks.Revoked.push_back(ks.Revoked[0]);
         ks.Revoked[2].Fingerprint = "whatever";
       }, ""},
      {"no keys at all",
       [](keyset::Keyset& ks) {
         ks.Keys.clear();
         ks.PGPKeys.clear();
         ks.Revoked.clear();
       },
       ""},
  };
  for (const RuleCase& c : cases) {
    keyset::Keyset ks = validKeyset();
    c.change(ks);
    const keyset::Keyset before = ks;
    EXPECT_EQ(statusText(ks.Validate()), c.want) << c.name;
    EXPECT_EQ(ks, before) << c.name;
  }
}

// A distinct Ed25519 key for each number: validation reads the key, never
// checks that it is a point of the curve.
keyset::Key numberedKey(std::size_t n) {
  const auto field = [](const std::string& bytes) {
    const auto len = static_cast<std::uint32_t>(bytes.size());
    return std::string{static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                       static_cast<char>(len)} +
           bytes;
  };
  std::string point(32, '\x5a');
  for (std::size_t i = 0; i < 8; ++i) point[i] = static_cast<char>(n >> (8 * i));
  const std::string wire = field("ssh-ed25519") + field(point);
  keyset::Key k;
  k.PublicKey = "ssh-ed25519 " + util::base64Encode(wire) + " key" + std::to_string(n);
  k.Fingerprint = sshkey::PublicKey::parseWire(wire).value().fingerprint();
  k.Label = "key" + std::to_string(n);
  k.AddedAt = at("2025-01-31T09:30:00Z");
  return k;
}

// Thousands of keys are read side by side; the rules still judge them in
// order, so the first failing entry is the one named.
TEST(KeysetValidate, LargeKeysetsNameTheFirstFailingKey) {
  keyset::Keyset base = validKeyset();
  base.Keys.clear();
  for (std::size_t n = 0; n < 3000; ++n) base.Keys.push_back(numberedKey(n));
  ASSERT_EQ(statusText(base.Validate()), "");

  // What the rule says of a bad entry when it is the only key.
  const auto alone = [](const keyset::Key& bad, std::size_t index) {
    keyset::Keyset one = validKeyset();
    one.Keys = {bad};
    std::string text = statusText(one.Validate());
    const std::string at0 = "keys[0]";
    text.replace(text.find(at0), at0.size(), "keys[" + std::to_string(index) + "]");
    return text;
  };
  keyset::Key unreadable = numberedKey(0);
  unreadable.PublicKey = "ssh-ed25519 AAAA";
  keyset::Key mislabelled = numberedKey(1);
  mislabelled.Fingerprint = numberedKey(2).Fingerprint;
  keyset::Key weak = sshEntry("rsa2048.pub", kRSA2048FP, "old");

  const struct {
    const char* name;
    std::vector<std::pair<std::size_t, keyset::Key>> replaced;
    std::string want;
  } cases[] = {
      {"an unreadable key late in the list", {{2700, unreadable}}, alone(unreadable, 2700)},
      {"a wrong fingerprint before an unreadable key",
       {{900, mislabelled}, {2999, unreadable}},
       alone(mislabelled, 900)},
      {"an unreadable key before a wrong fingerprint",
       {{1800, unreadable}, {1801, mislabelled}},
       alone(unreadable, 1800)},
      {"a weak key", {{1500, weak}}, alone(weak, 1500)},
      {"a duplicate far from the original",
       {{2600, numberedKey(10)}},
       "keyset: duplicate key fingerprint " + numberedKey(10).Fingerprint},
  };
  for (const auto& c : cases) {
    keyset::Keyset ks = base;
    for (const auto& [index, key] : c.replaced) ks.Keys[index] = key;
    EXPECT_EQ(statusText(ks.Validate()), c.want) << c.name;
  }
}

TEST(KeysetPolicy, KeyTypes) {
  const struct {
    const char* file;
    std::string want;
  } cases[] = {
      {"laptop_ed25519.pub", ""},
      {"ecdsa256.pub", ""},
      {"ecdsa521.pub", ""},
      {"sk_ed25519.pub", ""},
      {"rsa3072.pub", ""},
      {"rsa2048.pub", "keyset: RSA keys below 3072 bits are not accepted (got 2048)"},
      {"dsa.pub", "keyset: DSA keys are not accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusText(keyset::CheckKeyPolicy(pubKey(c.file))), c.want) << c.file;
}

TEST(KeysetParseAuthorizedKey, TrimsAndKeepsComment) {
  const sshkey::PublicKey want = pubKey("laptop_ed25519.pub");
  const std::string base = pubLine("laptop_ed25519.pub");
  const struct {
    std::string text;
    std::string comment;
  } good[] = {
      {base, ""},
      {"  \t" + base + " \r\n", ""},
      {base + " alice@laptop", "alice@laptop"},
      {"from=\"10.0.0.0/8\" " + base + " c", "c"},
  };
  for (const auto& c : good) {
    auto k = keyset::ParseAuthorizedKey(c.text);
    ASSERT_TRUE(k.has_value()) << c.text << ": " << k.error().text();
    EXPECT_EQ(k->key, want) << c.text;
    EXPECT_EQ(k->comment, c.comment) << c.text;
  }
  for (const std::string bad : {"", "ssh-ed25519", "ssh-ed25519 AAAA", "hello world"}) {
    auto k = keyset::ParseAuthorizedKey(bad);
    ASSERT_FALSE(k.has_value()) << bad;
    EXPECT_EQ(k.error().text(), badLine(bad));
    ASSERT_NE(k.error().cause(), nullptr);
  }
}

TEST(KeysetPatterns, Handles) {
  const struct {
    std::string handle;
    bool valid;
  } cases[] = {
      {"ab", true},
      {std::string(32, 'a'), true},
      {"a--b", true},
      {"0-9", true},
      {"a", false},
      {std::string(33, 'a'), false},
      {"-ab", false},
      {"ab-", false},
      {"aBc", false},
      {"ab\n", false},
      {"\nab", false},
      {"a_b", false},
      {"a b", false},
      {"", false},
      {std::string(1 << 20, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(keyset::ValidHandle(c.handle), c.valid) << util::quote(c.handle.substr(0, 40));
}

TEST(KeysetPatterns, PopChallenges) {
  const std::string prefix = "vellum-pop:v1:";
  const struct {
    std::string challenge;
    bool valid;
  } cases[] = {
      {prefix + std::string(32, 'a'), true},
      {prefix + std::string(128, 'Z'), true},
      {prefix + "abcdefghijklmnopqrstuvwxyzABCD-_0189", true},
      {prefix + std::string(31, 'a'), false},
      {prefix + std::string(129, 'a'), false},
      {prefix + std::string(31, 'a') + "=", false},
      {prefix + std::string(32, 'a') + "\n", false},
      {"vellum-pop:v2:" + std::string(32, 'a'), false},
      {" " + prefix + std::string(32, 'a'), false},
      {prefix + std::string(1 << 20, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(keyset::ValidPopChallenge(c.challenge), c.valid) << c.challenge.substr(0, 200);
  EXPECT_EQ(keyset::PGPPopMessage("vellum-pop:v1:abc"), "vellum-pop:vellum-pop:v1:abc");
}

TEST(KeysetLookup, FindKey) {
  keyset::Keyset ks = validKeyset();
  ks.Keys.push_back(sshEntry("second_ed25519.pub", kSecondFP, "desk"));
  ks.Keys.push_back(sshEntry("rsa3072.pub", kRSA3072FP, kLaptopFP));  // label equal to the first fingerprint
  ks.Keys.push_back(sshEntry("ecdsa256.pub", "SHA256:x", "desk"));
  ks.Revoked.clear();

  const struct {
    std::string query;
    int index;  // -1: none
  } cases[] = {
      {kLaptopFP, 0}, {"laptop", 0}, {kSecondFP, 1}, {"desk", 1}, {"Desk", -1}, {"", -1}, {"lapto", -1},
  };
  for (const auto& c : cases) {
    const keyset::Key* k = ks.FindKey(c.query);
    EXPECT_EQ(k, c.index < 0 ? nullptr : &ks.Keys[static_cast<std::size_t>(c.index)]) << c.query;
  }
  // An earlier entry matching by label beats a later one matching by fingerprint.
  ks.Keys[0].Label = kSecondFP;
  EXPECT_EQ(ks.FindKey(kSecondFP), &ks.Keys[0]);
}

TEST(KeysetLookup, FindPGPKey) {
  keyset::Keyset ks = validKeyset();
  const std::string fp40 = "3F1A9C0B7D2E4F6A8B0C1D2E3F4A5B6C7D8E9F01";
  const std::string fp64 = std::string(48, '9') + "0011223344556677";
  ks.PGPKeys.push_back(pgpEntry(fp40, "0xWork"));
  ks.PGPKeys.push_back(pgpEntry(fp64, "backup"));

  const struct {
    std::string query;
    int index;
  } cases[] = {
      {kPGPFingerprint, 0},
      {"mail", 0},
      {"MAIL", -1},
      {"0xWork", 1},  // label as passed, before normalising
      {fp40, 1},
      {"0x3f1a9c0b7d2e4f6a8b0c1d2e3f4a5b6c7d8e9f01", 1},
      {"0X3F1A 9C0B 7D2E 4F6A 8B0C  1D2E 3F4A 5B6C 7D8E 9F01", 1},
      {"0x0X3f1a9c0b7d2e4f6a8b0c1d2e3f4a5b6c7d8e9f01", 1},
      {"0x3f4a 5b6c 7d8e 9f01", 1},  // long key ID, lower case with spaces
      {"3F4A5B6C7D8E9F01", 1},
      {"F4A5B6C7D8E9F01", -1},    // 15 digits
      {"E3F4A5B6C7D8E9F01", -1},  // 17 digits
      {"3F1A9C0B7D2E4F6A", -1},   // 16 digits, but the front
      {"0011223344556677", 2},    // long key ID of a 64-digit fingerprint
      {"0x0x0011223344556677", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    const keyset::PGPKey* k = ks.FindPGPKey(c.query);
    EXPECT_EQ(k, c.index < 0 ? nullptr : &ks.PGPKeys[static_cast<std::size_t>(c.index)]) << c.query;
  }
}

TEST(KeysetLookup, ActiveKeysAtTheExpiryInstant) {
  keyset::Keyset ks = validKeyset();
  ks.Keys.push_back(sshEntry("second_ed25519.pub", kSecondFP, "expiring"));
  ks.Keys[1].ExpiresAt = at("2025-03-01T10:00:00+01:00");  // 09:00 UTC
  ks.Keys.push_back(sshEntry("rsa3072.pub", kRSA3072FP, "expired"));
  ks.Keys[2].ExpiresAt = at("2025-03-01T08:59:59Z");
  ks.PGPKeys[0].ExpiresAt = at("2025-03-01T09:00:00Z");
  ks.PGPKeys.push_back(pgpEntry(pgpFingerprint(7), "forever"));

  const auto labels = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& k : list) out.push_back(k.Label);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(labels(ks.ActiveKeys(at("2025-03-01T09:00:00Z"))), (V{"laptop", "expiring"}));
  EXPECT_EQ(labels(ks.ActiveKeys(at("2025-03-01T09:00:01Z"))), (V{"laptop"}));
  EXPECT_EQ(labels(ks.ActiveKeys(at("2025-03-01T08:59:59Z"))), (V{"laptop", "expiring", "expired"}));
  EXPECT_EQ(labels(ks.ActivePGPKeys(at("2025-03-01T04:00:00-05:00"))), (V{"mail", "forever"}));
  EXPECT_EQ(labels(ks.ActivePGPKeys(at("2025-03-01T09:00:00.000000001Z"))), (V{"forever"}));
  // Copies, not views.
  auto active = ks.ActiveKeys(at("2025-03-01T09:00:00Z"));
  active[0].Label = "changed";
  EXPECT_EQ(ks.Keys[0].Label, "laptop");
}

}  // namespace
