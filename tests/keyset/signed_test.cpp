// The signed envelope against ssh-keygen: its signatures verify ours, ours
// verify with it, and the checks after the signature run in their order.

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "keyset/keyset.h"
#include "keyset/test_support.h"
#include "sshsig/sshsig.h"

namespace {

using keyset_test::at;
using keyset_test::readText;
using testutil::TempDir;

// Two key pairs made by ssh-keygen once for the suite serve every test, while messages and
// signatures go into a directory made anew for each test. The tests put the public line of key A
// or B into the shared valid keyset, then either marshal it and let ssh-keygen sign the bytes, or
// hand it to Sign with a loaded signer. The payload and signature then go to Verify, and the error
// text is compared with the exact wording expected, empty meaning success. Inputs that are wrong
// in two ways at once show by that wording which check runs first.
class KeysetSigned : public ::testing::Test {
 protected:
  // The directory comes first because both key pairs are written into it. The two strings hold the
  // paths of the private keys, not the keys; ssh-keygen puts each public key beside its private
  // one, with .pub added to the name.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    keyA_ = new std::string(keyset_test::generateKey(*dir_, "id_a"));
    keyB_ = new std::string(keyset_test::generateKey(*dir_, "id_b"));
  }
  static void TearDownTestSuite() {
    delete keyA_;
    delete keyB_;
    delete dir_;
  }

  // Only trailing line feeds are cut, so the result fits both IdentityKey and the one-line
  // allowed_signers entry that sshKeygenVerify writes. The key's comment, id_a or id_b, stays in
  // the line.
  static std::string publicLine(const std::string& privatePath) {
    std::string s = readText(privatePath + ".pub");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  static sshkey::PublicKey publicKey(const std::string& privatePath) {
    return sshkey::parseAuthorizedKey(publicLine(privatePath)).value().key;
  }

  // The shared valid keyset with `identity` as its identity key.
  static keyset::Keyset keysetFor(const std::string& identity) {
    // Everything but the identity stays as shared: handle alice, sequence 1 and a window from
    // 2025-01-31T09:30:00Z to 2025-02-07T09:30:00Z. The expected messages and times below depend
    // on these values.
    keyset::Keyset ks = keyset_test::validKeyset();
    ks.IdentityKey = publicLine(identity);
    return ks;
  }

  // A failure to encode is recorded without ending the test; the caller then goes on with an empty
  // payload.
  static std::string marshal(const keyset::Keyset& ks) {
    auto p = keyset::Marshal(ks);
    EXPECT_TRUE(p.has_value());
    return p.value_or("");
  }

  // A fresh directory per test for ssh-keygen's files.
  TempDir work_;

  static TempDir* dir_;
  static std::string* keyA_;
  static std::string* keyB_;
};

TempDir* KeysetSigned::dir_ = nullptr;
std::string* KeysetSigned::keyA_ = nullptr;
std::string* KeysetSigned::keyB_ = nullptr;

// Lies inside the shared keyset's window, so that a failure in a test using it comes from a check
// other than time.
const util::Time kInWindow = at("2025-02-01T00:00:00Z");

TEST_F(KeysetSigned, OurSignatureVerifiesWithSshKeygen) {
  const keyset::Keyset ks = keysetFor(*keyA_);
  auto signer = keyset_test::loadSigner(*keyA_);
  ASSERT_NE(signer, nullptr);
  auto env = keyset::Sign(ks, *signer);
  ASSERT_TRUE(env.has_value()) << env.error().text();
  // Sign must put exactly Marshal's bytes into the envelope, since the signature covers bytes and
  // not the parsed document.
  EXPECT_EQ(env->Payload, marshal(ks));
  EXPECT_NE(env->Payload.back(), '\n');

  auto st = keyset_test::sshKeygenVerify(work_, publicLine(*keyA_), "vellum-keyset", env->Payload, env->Signature);
  EXPECT_TRUE(st.has_value()) << st.error().text();
  // SSH signatures cover the namespace together with the message hash, so the same key, bytes and
  // signature must fail under another name.
  st = keyset_test::sshKeygenVerify(work_, publicLine(*keyA_), "vellum-checkpoint", env->Payload, env->Signature);
  EXPECT_FALSE(st.has_value());

  auto back = env->Verify({.at = kInWindow});
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, ks);
}

TEST_F(KeysetSigned, SshKeygenSignatureVerifies) {
  keyset::Keyset ks = keysetFor(*keyA_);
  // Some JSON encoders escape <, &, > and U+2028. However they are written in the payload, the
  // label must come back unchanged.
  ks.Keys[0].Label = "laptop <&> \u2028";
  keyset::Signed env{marshal(ks), ""};
  env.Signature = keyset_test::sshKeygenSign(work_, *keyA_, "vellum-keyset", env.Payload);
  auto back = env.Verify({.at = kInWindow, .pinned = std::vector<sshkey::PublicKey>{publicKey(*keyA_)}});
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, ks);

  // Payload bytes are checked exactly as received: hand-made layout works too.
  env.Payload =
      "  {\"format\": \"vellum-keyset/v1\", \"handle\": \"alice\", \"sequence\": 1, "
      "\"issued_at\": \"2025-01-31T10:30:00+01:00\", \"valid_until\": \"2025-02-07T09:30:00Z\", "
      "\"identity_key\": \"" +
      publicLine(*keyA_) + "\", \"keys\": null}\n\nignored";
  // The signature made above covers the former bytes, so the new payload needs its own. Leading
  // blanks, a null key list and text after the closing brace are all accepted.
  env.Signature = keyset_test::sshKeygenSign(work_, *keyA_, "vellum-keyset", env.Payload);
  back = env.Verify({.at = kInWindow});
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // The offset is in seconds: +01:00 is kept as 3600 and not turned into UTC.
  EXPECT_EQ(back->IssuedAt.offset(), 3600);
}

TEST_F(KeysetSigned, VerifyFailuresInOrder) {
  const keyset::Keyset ksA = keysetFor(*keyA_);
  const std::string payloadA = marshal(ksA);
  const std::string sigA = keyset_test::sshKeygenSign(work_, *keyA_, "vellum-keyset", payloadA);
  const std::string fpA = publicKey(*keyA_).fingerprint();

  std::string flipped = payloadA;
  // Turns alice into blice: the length is the same and the JSON stays well-formed, so the
  // signature is what has to catch it.
  flipped[flipped.find("alice")] = 'b';

  // Cuts the final line feed and closing brace, then closes the object again after one more
  // member. This relies on Marshal ending its output with exactly those two characters.
  const std::string unknownMember = payloadA.substr(0, payloadA.size() - 2) + ",\n  \"note\": \"hi\"\n}";
  const std::string payloadNamesB = marshal(keysetFor(*keyB_));  // signed by A, names B
  // Marshal is expected to encode the capital letter without complaint; otherwise no signed
  // payload with a bad handle could be made here.
  const std::string invalid = marshal([&] {
    keyset::Keyset ks = keysetFor(*keyA_);
    ks.Handle = "Alice";
    return ks;
  }());

  // From 64 KiB on, the signature and the payload are checked side by side;
  // the signature still decides first.
  const std::string pad(70 * 1024, ' ');
  // The padding alone is 71680 bytes, past the 65536 of 64 KiB whatever the keyset's own size. It
  // follows the closing brace, so the document is unchanged and each large case expects the same
  // text as its small counterpart.
  const std::string largeA = payloadA + pad;
  const std::string largeSigA = keyset_test::sshKeygenSign(work_, *keyA_, "vellum-keyset", largeA);

  using Pins = std::optional<std::vector<sshkey::PublicKey>>;
  // onSigned: whether the signature, the pins and the window passed, which
  // comes before the keys are checked; the error is still the keys' first.
  const struct {
    const char* name;
    std::string payload;
    std::string signature;  // empty: made by ssh-keygen with key A under vellum-keyset
    // No value means that pins are not checked, while an empty list is a real list and refuses key
    // A.
    Pins pinned;
    std::string want;
    // Tells apart what the message cannot: the bad handle gives the same text with and without
    // pins, but with only key B pinned the callback must not run.
    bool onSigned;
  } cases[] = {
      {"valid", payloadA, sigA, std::nullopt, "", true},
      {"one byte changed", flipped, sigA, std::nullopt, "sshsig: signature does not verify", false},
      {"other namespace", payloadA, keyset_test::sshKeygenSign(work_, *keyA_, "vellum-checkpoint", payloadA),
       std::nullopt, "sshsig: namespace mismatch: signature is for \"vellum-checkpoint\", expected \"vellum-keyset\"",
       false},
      {"other namespace, payload not even JSON", "nope",
       keyset_test::sshKeygenSign(work_, *keyA_, "vellum-pop", "nope"), std::nullopt,
       "sshsig: namespace mismatch: signature is for \"vellum-pop\", expected \"vellum-keyset\"", false},
      {"unknown member", unknownMember, "", std::nullopt, "keyset: malformed payload: unknown member \"note\"", false},
      {"invalid keyset", invalid, "", std::nullopt, "keyset: invalid handle \"Alice\"", true},
      {"invalid keyset, key not pinned", invalid, "", Pins{{publicKey(*keyB_)}}, "keyset: invalid handle \"Alice\"",
       false},
      {"identity key of another", payloadNamesB, "", Pins{std::vector<sshkey::PublicKey>{}},
       "keyset: signature key does not match payload identity_key", false},
      {"pinned among others", payloadA, sigA, Pins{{publicKey(*keyB_), publicKey(*keyA_)}}, "", true},
      {"pinned list without the key", payloadA, sigA, Pins{{publicKey(*keyB_)}},
       "keyset: signed by unpinned identity key " + fpA, false},
      {"empty pinned list", payloadA, sigA, Pins{std::vector<sshkey::PublicKey>{}},
       "keyset: signed by unpinned identity key " + fpA, false},
      {"large", largeA, largeSigA, std::nullopt, "", true},
      {"large, one byte changed", flipped + pad, largeSigA, std::nullopt, "sshsig: signature does not verify", false},
      {"large, other namespace, payload not even JSON", "nope" + pad,
       keyset_test::sshKeygenSign(work_, *keyA_, "vellum-pop", "nope" + pad), std::nullopt,
       "sshsig: namespace mismatch: signature is for \"vellum-pop\", expected \"vellum-keyset\"", false},
      {"large, unknown member", unknownMember + pad, "", std::nullopt,
       "keyset: malformed payload: unknown member \"note\"", false},
      {"large, pinned list without the key", largeA, largeSigA, Pins{{publicKey(*keyB_)}},
       "keyset: signed by unpinned identity key " + fpA, false},
  };
  // Some cases break two rules to fix the order. A namespace mismatch is reported although the
  // payload is not JSON, and a foreign identity key is reported before the empty pin list.
  for (const auto& c : cases) {
    keyset::Signed env{c.payload, c.signature};
    if (env.Signature.empty()) env.Signature = keyset_test::sshKeygenSign(work_, *keyA_, "vellum-keyset", c.payload);
    int calls = 0;
    auto ks = env.Verify({.at = kInWindow, .pinned = c.pinned, .onSigned = [&](const keyset::Keyset&) { ++calls; }});
    EXPECT_EQ(ks ? "" : ks.error().text(), c.want) << c.name;
    // Counting, instead of setting a flag, also catches a callback that runs twice.
    EXPECT_EQ(calls, c.onSigned ? 1 : 0) << c.name;
  }
}

TEST_F(KeysetSigned, ClockSkewAndExpiry) {
  auto signer = keyset_test::loadSigner(*keyA_);
  ASSERT_NE(signer, nullptr);
  keyset::Keyset utcDoc = keysetFor(*keyA_);  // 2025-01-31T09:30:00Z .. 2025-02-07T09:30:00Z
  keyset::Keyset offsetDoc = utcDoc;
  // Equals 09:30:00.75Z, three quarters of a second after the other document's end. Verifying at
  // 09:30:00.5Z therefore passes and at 09:30:01Z fails, with the message keeping the +01:00
  // offset but dropping the fraction.
  offsetDoc.ValidUntil = at("2025-02-07T10:30:00.75+01:00");
  auto utcEnv = keyset::Sign(utcDoc, *signer);
  auto offsetEnv = keyset::Sign(offsetDoc, *signer);
  // The table dereferences both envelopes, so a failed Sign must end the test here.
  ASSERT_TRUE(utcEnv.has_value() && offsetEnv.has_value());

  const struct {
    const char* name;
    const keyset::Signed& env;
    std::optional<util::Time> at;
    // Lifts only the end of the window; a keyset issued too far in the future is refused even when
    // this is set.
    bool acceptExpired;
    std::string want;
  } cases[] = {
      {"4m59s early", *utcEnv, at("2025-01-31T09:25:01Z"), false, ""},
      {"exactly 5m early", *utcEnv, at("2025-01-31T09:25:00Z"), false, ""},
      {"5m1s early", *utcEnv, at("2025-01-31T09:24:59Z"), false, "keyset: issued in the future"},
      {"5m and 1ns early", *utcEnv, at("2025-01-31T09:24:59.999999999Z"), false, "keyset: issued in the future"},
      {"early, even with expiry allowed", *utcEnv, at("2025-01-30T00:00:00Z"), true, "keyset: issued in the future"},
      {"at valid_until", *utcEnv, at("2025-02-07T09:30:00Z"), false, ""},
      {"at valid_until, other offset", *utcEnv, at("2025-02-07T04:30:00-05:00"), false, ""},
      {"1s after", *utcEnv, at("2025-02-07T09:30:01Z"), false, "keyset: expired at 2025-02-07T09:30:00Z"},
      {"1s after, expiry allowed", *utcEnv, at("2025-02-07T09:30:01Z"), true, ""},
      {"offset document expired", *offsetEnv, at("2025-02-07T09:30:01Z"), false,
       "keyset: expired at 2025-02-07T10:30:00+01:00"},
      {"offset document, inside the fraction", *offsetEnv, at("2025-02-07T09:30:00.5Z"), false, ""},
      // No time: the clock, long past this document's window.
      {"current clock", *utcEnv, std::nullopt, false, "keyset: expired at 2025-02-07T09:30:00Z"},
  };
  // The start has five minutes of tolerance: issued at 09:30:00, the keyset passes at 09:25:00 and
  // fails one nanosecond earlier. The end has none, but valid_until itself still counts as valid.
  for (const auto& c : cases) {
    auto ks = c.env.Verify({.at = c.at, .acceptExpired = c.acceptExpired});
    EXPECT_EQ(ks ? "" : ks.error().text(), c.want) << c.name;
  }

  // A keyset issued now verifies against the clock.
  keyset::Keyset fresh = utcDoc;
  // Cutting the fraction moves the time back, if at all, so the issue time is not ahead of the
  // clock. The 168 hours repeat the shared keyset's seven days.
  fresh.IssuedAt = util::now().truncateSeconds();
  fresh.ValidUntil = fresh.IssuedAt.add(std::chrono::hours(168));
  auto freshEnv = keyset::Sign(fresh, *signer);
  ASSERT_TRUE(freshEnv.has_value());
  auto ks = freshEnv->Verify();
  EXPECT_TRUE(ks.has_value()) << ks.error().text();
}

TEST_F(KeysetSigned, SignFailuresInOrder) {
  auto signerA = keyset_test::loadSigner(*keyA_);
  auto signerB = keyset_test::loadSigner(*keyB_);
  ASSERT_NE(signerA, nullptr);
  ASSERT_NE(signerB, nullptr);

  keyset::Keyset invalid = keysetFor(*keyA_);
  invalid.Sequence = 0;
  // Copied from the keyset with sequence 0, so it breaks two rules. Expecting the parse error
  // shows that the identity key is read before the keyset is validated.
  keyset::Keyset badIdentity = invalid;
  badIdentity.IdentityKey = "ssh-ed25519";

  const struct {
    const char* name;
    const keyset::Keyset& ks;
    sshkey::Signer& signer;
    // For the unparsable key the text is taken from ParseAuthorizedKey itself, so Sign has to pass
    // that error on unchanged.
    std::string want;
  } cases[] = {
      {"wrong signer before validation", invalid, *signerB, "keyset: identity_key does not match the signing key"},
      {"validation", invalid, *signerA, "keyset: sequence must be >= 1"},
      {"unparsable identity key", badIdentity, *signerA, keyset::ParseAuthorizedKey("ssh-ed25519").error().text()},
  };
  for (const auto& c : cases) {
    auto env = keyset::Sign(c.ks, c.signer);
    EXPECT_EQ(env ? "" : env.error().text(), c.want) << c.name;
  }
}

}  // namespace
