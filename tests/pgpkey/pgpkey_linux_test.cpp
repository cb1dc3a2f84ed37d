// OpenPGP keys and signatures made by a real gpg, which runs here as a child
// process in a private home.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pgpkey/gpg_home.h"
#include "pgpkey/pgpkey.h"
#include "util/time.h"

namespace {

using pgptest::GpgHome;

// ---- Keys made by gpg, once per test process and only when asked for ------

struct Recipe {
  std::string parameters;  // gpg batch key parameters for one key
  std::string who;         // how gpg finds it again
  // Passed to --faked-system-time when not empty; a trailing "!" freezes gpg's clock at that
  // moment.
  std::string fakedTime;
  // Optional further work on the new key, given its fingerprint; null when the recipe needs none.
  std::function<void(const GpgHome&, const std::string& fingerprint)> after;
};

// nameLines must end in a newline, because Expire-Date follows it directly. The result is one
// whole key block, so several can be joined and made in one gpg run.
std::string eddsa(const std::string& nameLines) {
  return "Key-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: sign\n" + nameLines + "Expire-Date: 0\n%commit\n";
}

const std::map<std::string, Recipe>& recipes() {
  static const std::map<std::string, Recipe> all = {
      {"ed25519",
       {"Key-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: sign\nSubkey-Type: ecdh\nSubkey-Curve: cv25519\n"
        "Subkey-Usage: encrypt\nName-Real: Alice Example\nName-Comment: work\nName-Email: alice@example.org\n"
        "Expire-Date: 0\n%commit\n",
        "<alice@example.org>", "", nullptr}},
      {"rsa3072",
       {"Key-Type: RSA\nKey-Length: 3072\nName-Real: Rita Rivest\nName-Email: rita@example.org\nExpire-Date: 0\n"
        "%commit\n",
        "<rita@example.org>", "", nullptr}},
      {"rsa2048",
       {"Key-Type: RSA\nKey-Length: 2048\nName-Real: Ron Short\nName-Email: ron@example.org\nExpire-Date: 0\n"
        "%commit\n",
        "<ron@example.org>", "", nullptr}},
      {"dsa2048",
       {"Key-Type: DSA\nKey-Length: 2048\nName-Real: Dora Dsa\nName-Email: dora@example.org\nExpire-Date: 0\n"
        "%commit\n",
        "<dora@example.org>", "", nullptr}},
      {"email-only", {eddsa("Name-Real: <only@example.org>\n"), "<only@example.org>", "", nullptr}},
      {"bare-email", {eddsa("Name-Email: bare@example.org\n"), "bare@example.org", "", nullptr}},
      {"bob", {eddsa("Name-Real: Bob\nName-Email: bob@example.org\n"), "<bob@example.org>", "", nullptr}},
      {"signing-subkey",
       {"Key-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: cert\nSubkey-Type: eddsa\nSubkey-Curve: ed25519\n"
        "Subkey-Usage: sign\nName-Real: Sam Sub\nName-Email: sam@example.org\nExpire-Date: 0\n%commit\n",
        "<sam@example.org>", "", nullptr}},
      {"revoked",
       {eddsa("Name-Real: Rev Oked\nName-Email: rev@example.org\n"), "<rev@example.org>", "",
        [](const GpgHome& home, const std::string& fingerprint) { home.revoke(fingerprint); }}},
      {"expired",
       {"Key-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: sign\nName-Real: Old Timer\nName-Email: old@example.org\n"
        "Expire-Date: 1d\n%commit\n",
        "<old@example.org>", "20200101T000000!", nullptr}},
      {"three-uids",
       {eddsa("Name-Real: Zed\nName-Email: z@example.org\n"), "<z@example.org>", "",
        [](const GpgHome& home, const std::string& fingerprint) {
          // The user IDs are added as Zed, Adam, Mid, and Mid is marked primary afterwards, so
          // neither the order of adding nor the alphabet gives the order the test expects.
          home.gpg({"--quick-add-uid", fingerprint, "Adam <a@example.org>"});
          home.gpg({"--quick-add-uid", fingerprint, "Mid Person (work) <m@example.org>"});
          home.gpg({"--quick-set-primary-uid", fingerprint, "Mid Person (work) <m@example.org>"});
        }}},
  };
  return all;
}

struct Generated {
  GpgHome::KeyFacts facts;
  std::string armored;  // gpg --armor --export
};

// Keeps one home and the keys made in it for the whole test process, so a named key is made once
// and then reused. The tests share this keyring, so a change made to a key in one test is seen by
// the others.
class Keys final {
 public:
  static Keys& instance() {
    static Keys keys;
    return keys;
  }

  const GpgHome& home() {
    // Made on the first request, so a run whose tests ask for no key starts no gpg.
    if (!home_) home_ = std::make_unique<GpgHome>();
    return *home_;
  }

  // Makes the named key the first time and returns the stored one after that. The reference stays
  // valid while other keys are added, because std::map does not move its elements, but release()
  // ends it. An unknown name makes at() throw std::out_of_range.
  const Generated& key(const std::string& name) {
    if (auto it = made_.find(name); it != made_.end()) return it->second;
    const Recipe& r = recipes().at(name);
    home().generate(r.parameters, r.fakedTime);
    Generated g;
    g.facts = home().facts(r.who);
    // This has to come before the export: a revocation or user ID added later would be missing
    // from the armored text.
    if (r.after) r.after(home(), g.facts.fingerprint);
    g.armored = home().exportArmored({g.facts.fingerprint});
    return made_.emplace(name, std::move(g)).first->second;
  }

  // Thirty small keys "Key N <kN@example.org>", made in one gpg run.
  const std::vector<Generated>& thirty() {
    if (thirty_.empty()) {
      std::string parameters;
      for (int i = 1; i <= 30; ++i) {
        parameters +=
            eddsa("Name-Real: Key " + std::to_string(i) + "\nName-Email: k" + std::to_string(i) + "@example.org\n");
      }
      home().generate(parameters);
      for (int i = 1; i <= 30; ++i) {
        Generated g;
        // Angle brackets ask gpg for an exact address match. The keys are stored by number, so
        // index 0 holds Key 1 and index 20 holds Key 21, whatever order the keyring has.
        g.facts = home().facts("<k" + std::to_string(i) + "@example.org>");
        g.armored = home().exportArmored({g.facts.fingerprint});
        thirty_.push_back(std::move(g));
      }
    }
    return thirty_;
  }

  // Drops the keys and then the home, whose destructor stops the agent. References from key(),
  // thirty() and home() are dead after this, and a later request would start again with a new
  // home.
  void release() {
    made_.clear();
    thirty_.clear();
    home_.reset();
  }

 private:
  std::unique_ptr<GpgHome> home_;
  std::map<std::string, Generated> made_;
  std::vector<Generated> thirty_;
};

// Stops the agent and removes the home when the process's tests are done.
class ReleaseKeys final : public ::testing::Environment {
 public:
  // googletest calls this after the last test, so the agent is stopped while the program is still
  // running normally, not during the destruction of statics.
  void TearDown() override { Keys::instance().release(); }
};
// Registered during static initialisation, before the tests run. googletest takes ownership of the
// object, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const kReleaseKeys = ::testing::AddGlobalTestEnvironment(new ReleaseKeys);

const Generated& key(const std::string& name) { return Keys::instance().key(name); }

// Folds success and failure into one string, so a table row can expect either "ok" or an exact
// error message with the same EXPECT_EQ.
std::string errorText(const util::Status& s) { return s ? std::string("ok") : s.error().text(); }
template <class T>
std::string errorText(const util::Result<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

util::Time at(const char* rfc3339) { return util::parseRFC3339(rfc3339).value(); }

// ---- Parse over real keys --------------------------------------------------

TEST(PgpkeyParse, SummarisesKeysMadeByGpg) {
  struct Case {
    std::string key;
    std::string algorithm;
    int bits;
    int subkeys;
    std::string name;
    std::vector<std::string> userIDs;
    std::string policy;
  };
  const std::vector<Case> cases = {
      {"ed25519", "Ed25519", 0, 1, "Alice Example", {"Alice Example (work) <alice@example.org>"}, "ok"},
      {"rsa3072", "RSA", 3072, 0, "Rita Rivest", {"Rita Rivest <rita@example.org>"}, "ok"},
      {"rsa2048",
       "RSA",
       2048,
       0,
       "Ron Short",
       {"Ron Short <ron@example.org>"},
       "pgpkey: RSA keys below 3072 bits are not accepted (got 2048)"},
      {"dsa2048", "DSA", 2048, 0, "Dora Dsa", {"Dora Dsa <dora@example.org>"}, "pgpkey: DSA keys are not accepted"},
      {"email-only", "Ed25519", 0, 0, "", {"<only@example.org>"}, "ok"},
      {"bare-email", "Ed25519", 0, 0, "bare@example.org", {"bare@example.org"}, "ok"},
      {"signing-subkey", "Ed25519", 0, 1, "Sam Sub", {"Sam Sub <sam@example.org>"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Generated& g = key(c.key);
    auto info = pgpkey::Parse(g.armored);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Fingerprint, g.facts.fingerprint);
    EXPECT_EQ(info->Algorithm, c.algorithm);
    EXPECT_EQ(info->Bits, c.bits);
    EXPECT_TRUE(info->Created == util::Time::fromUnix(g.facts.created));
    // The time must be in UTC, whatever zone the test machine uses.
    EXPECT_EQ(info->Created.offset(), 0);
    EXPECT_FALSE(info->Expires.has_value());
    // Expire-Date 0 means no expiry, so even the last second of year 9999 is not too late.
    EXPECT_FALSE(info->Expired(at("9999-12-31T23:59:59Z")));
    EXPECT_FALSE(info->Revoked);
    EXPECT_EQ(info->Subkeys, c.subkeys);
    EXPECT_EQ(info->Name, c.name);
    EXPECT_EQ(info->UserIDs, c.userIDs);
    EXPECT_EQ(errorText(pgpkey::CheckPolicy(*info)), c.policy);
    // Usability is separate from key strength: the rsa2048 and dsa2048 rows fail the policy above
    // and still expect "ok" here.
    EXPECT_EQ(errorText(pgpkey::CheckUsable(*info, util::now())), "ok");
  }
}

TEST(PgpkeyParse, NamesEllipticCurves) {
  struct Case {
    std::string gpgCurve;
    std::string algorithm;
  };
  const std::vector<Case> cases = {
      {"nistp256", "ECDSA P256"},
      {"nistp384", "ECDSA P384"},
      {"nistp521", "ECDSA P521"},
      {"brainpoolP256r1", "ECDSA BrainpoolP256"},
      {"brainpoolP384r1", "ECDSA BrainpoolP384"},
      {"brainpoolP512r1", "ECDSA BrainpoolP512"},
      {"secp256k1", "ECDSA SecP256k1"},
  };
  const GpgHome& home = Keys::instance().home();
  std::string parameters;
  for (const auto& c : cases) {
    // The curve name also serves as user name and address, which is how each key is found again
    // below.
    parameters += "Key-Type: ECDSA\nKey-Curve: " + c.gpgCurve + "\nName-Real: " + c.gpgCurve +
                  "\nName-Email: " + c.gpgCurve + "@example.org\nExpire-Date: 0\n%commit\n";
  }
  home.generate(parameters);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gpgCurve);
    auto info = pgpkey::Parse(home.exportArmored({"<" + c.gpgCurve + "@example.org>"}));
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Algorithm, c.algorithm);
    EXPECT_EQ(info->Bits, 0);
    EXPECT_EQ(errorText(pgpkey::CheckPolicy(*info)), "ok");
  }
}

TEST(PgpkeyParse, NamesAnECDHPrimaryKeyByItsCurve) {
  // gpg makes Curve25519 ECDH keys only as subkeys; the subkey's own packet,
  // stored as a primary key packet, is such a key (with no user ID).
  const Generated& g = key("ed25519");
  std::string subkeyBody;
  for (const auto& p : pgptest::splitPackets(Keys::instance().home().exportBinary({g.facts.fingerprint}))) {
    // Tag 14 is a public subkey packet. The recipe makes one subkey, so there is one body to find.
    if (p.tag == 14) subkeyBody = p.body;
  }
  ASSERT_FALSE(subkeyBody.empty());
  // Tag 6 is a public primary key. Both kinds share the same body layout, so a new header is all
  // that is needed; the block then holds this one packet, without user ID or self-signature.
  auto info = pgpkey::Parse(pgptest::armor(pgptest::joinPacket(6, subkeyBody), "PUBLIC KEY BLOCK"));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Algorithm, "ECDH Curve25519");
  ASSERT_EQ(g.facts.subkeyFingerprints.size(), 1u);
  // A fingerprint is a hash over the key material in the body, not the packet tag, so it equals
  // the one gpg lists for the subkey.
  EXPECT_EQ(info->Fingerprint, g.facts.subkeyFingerprints[0]);
  EXPECT_EQ(info->Bits, 0);
  EXPECT_EQ(info->Subkeys, 0);
  EXPECT_EQ(info->Name, "");
  EXPECT_TRUE(info->UserIDs.empty());
  EXPECT_FALSE(info->Expires.has_value());
  EXPECT_EQ(errorText(pgpkey::CheckPolicy(*info)), "ok");
}

TEST(PgpkeyParse, PutsThePrimaryUserIDFirstAndSortsTheRest) {
  const Generated& g = key("three-uids");
  auto info = pgpkey::Parse(g.armored);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Name, "Mid Person");
  // The primary user ID leads although it was added last; the rest follow in alphabetical order,
  // Adam before Zed, not in the order of adding.
  const std::vector<std::string> expected = {"Mid Person (work) <m@example.org>", "Adam <a@example.org>",
                                             "Zed <z@example.org>"};
  EXPECT_EQ(info->UserIDs, expected);
}

TEST(PgpkeyParse, ReportsRevocation) {
  auto info = pgpkey::Parse(key("revoked").armored);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->Revoked);
  EXPECT_EQ(info->Name, "Rev Oked");
  // Revocation stops use but not the policy check, so the two calls must disagree for this key.
  EXPECT_EQ(errorText(pgpkey::CheckUsable(*info, util::now())), "pgpkey: key is revoked");
  EXPECT_EQ(errorText(pgpkey::CheckPolicy(*info)), "ok");

  auto live = pgpkey::Parse(key("bob").armored);
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_FALSE(live->Revoked);
}

TEST(PgpkeyParse, ReportsTheLifetimeOfThePrimarySelfSignature) {
  const Generated& g = key("expired");
  auto info = pgpkey::Parse(g.armored);
  ASSERT_TRUE(info) << info.error().text();
  // The recipe freezes gpg's clock at midnight, so creation is known to the second and one day of
  // lifetime ends at exactly 2020-01-02T00:00:00Z.
  EXPECT_TRUE(info->Created == at("2020-01-01T00:00:00Z"));
  ASSERT_TRUE(info->Expires.has_value());
  EXPECT_TRUE(*info->Expires == at("2020-01-02T00:00:00Z"));
  EXPECT_FALSE(info->Revoked);
  EXPECT_EQ(info->Name, "Old Timer");

  struct Case {
    const char* now;
    bool expired;
    std::string usable;
  };
  // Expiry is an instant, compared strictly: one nanosecond past it counts as expired. The offset
  // row means 19:00:01 UTC on 1 January, about five hours before expiry, so comparing the written
  // date and time alone would give the wrong answer.
  const std::vector<Case> cases = {
      {"2020-01-01T12:00:00Z", false, "ok"},
      {"2020-01-02T00:00:00Z", false, "ok"},  // expiring exactly now is still usable
      {"2020-01-02T00:00:00.000000001Z", true, "pgpkey: key expired on 2020-01-02"},
      {"2020-01-02T00:00:01+05:00", false, "ok"},  // an earlier instant, written with an offset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(info->Expired(at(c.now)), c.expired);
    EXPECT_EQ(errorText(pgpkey::CheckUsable(*info, at(c.now))), c.usable);
  }
  EXPECT_EQ(errorText(pgpkey::CheckUsable(*info, util::now())), "pgpkey: key expired on 2020-01-02");
}

TEST(PgpkeyParse, RefusesAnythingButOnePublicKeyBlock) {
  const GpgHome& home = Keys::instance().home();
  const Generated& alice = key("ed25519");
  const Generated& bob = key("bob");
  const std::string secretBinary = home.exportSecretBinary(alice.facts.fingerprint);

  // The public primary key packet in front of the secret packets that follow it.
  std::string publicPrimaryWithSecretSubkey;
  const auto publicPackets = pgptest::splitPackets(home.exportBinary({alice.facts.fingerprint}));
  // The loop below takes the body of this first packet, so anything but a public primary key must
  // stop the test.
  ASSERT_EQ(publicPackets.front().tag, 6);
  for (const auto& p : pgptest::splitPackets(secretBinary)) {
    // Tag 5 is the secret primary key; it is replaced by its public form. The secret subkey, user
    // ID and signatures keep their tags and bodies, so the secret part is no longer in the first
    // packet.
    publicPrimaryWithSecretSubkey +=
        p.tag == 5 ? pgptest::joinPacket(6, publicPackets.front().body) : pgptest::joinPacket(p.tag, p.body);
  }

  const std::string oneBlock = "pgpkey: expected exactly one ASCII-armored OpenPGP public key block";
  const std::string privateKey = "pgpkey: this is a private key — publish the public key only";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Parse is strict about the armor: anything but white space outside the block is an error. The
  // 35 characters cut off in the signature row are the end marker line, 34 characters and a
  // newline, which goes back on after the signature marker. A private key block fails by its
  // label, while secret packets under a public label get past that and are refused for their
  // content.
  const std::vector<Case> cases = {
      {"empty", "", oneBlock},
      {"white space only", " \n\t\n", oneBlock},
      {"two keys in one block", home.exportArmored({alice.facts.fingerprint, bob.facts.fingerprint}),
       "pgpkey: expected one key, found 2"},
      {"two blocks", alice.armored + bob.armored, oneBlock},
      {"private key block", home.exportSecretArmored(alice.facts.fingerprint), oneBlock},
      {"text before the block", "key:\n" + alice.armored, oneBlock},
      {"text after the block", alice.armored + "thanks\n", oneBlock},
      {"begin marker only", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEZ\n", oneBlock},
      {"a signature block inside",
       alice.armored.substr(0, alice.armored.size() - 35) + "-----BEGIN PGP SIGNATURE-----\n" +
           "-----END PGP PUBLIC KEY BLOCK-----\n",
       oneBlock},
      {"secret key under a public label", pgptest::armor(secretBinary, "PUBLIC KEY BLOCK"), privateKey},
      {"secret subkey under a public primary key", pgptest::armor(publicPrimaryWithSecretSubkey, "PUBLIC KEY BLOCK"),
       privateKey},
      {"no key in the block", pgptest::armor(pgptest::joinPacket(13, "Alice <alice@example.org>"), "PUBLIC KEY BLOCK"),
       "pgpkey: bad state"},
      {"not base64 inside", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!!!\n-----END PGP PUBLIC KEY BLOCK-----",
       "pgpkey: bad state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = pgpkey::Parse(c.text);
    EXPECT_EQ(errorText(info), c.error);
  }
}

TEST(PgpkeyParse, TrimsSurroundingWhiteSpace) {
  const std::string& armored = key("ed25519").armored;
  // The last variant goes the other way and lacks the final newline after the end marker.
  for (const std::string& text : {"\n" + armored, armored + "\n\n\n", "  \r\n" + armored + " \t\r\n",
                                  std::string(armored.substr(0, armored.size() - 1))}) {
    auto info = pgpkey::Parse(text);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Fingerprint, key("ed25519").facts.fingerprint);
  }
}

TEST(PgpkeyParse, LimitsTheInputTo64KiBBeforeTrimming) {
  const std::string& armored = key("ed25519").armored;
  ASSERT_LT(armored.size(), pgpkey::kMaxKeyBytes);
  std::string exact = armored + std::string(pgpkey::kMaxKeyBytes - armored.size(), '\n');
  // Pins the constant itself, so a changed limit fails here rather than shifting the test along
  // with it.
  ASSERT_EQ(exact.size(), 65536u);
  auto info = pgpkey::Parse(exact);
  EXPECT_TRUE(info) << info.error().text();

  // The added byte is white space that trimming would remove, so the error shows that the size is
  // taken before trimming.
  EXPECT_EQ(errorText(pgpkey::Parse(exact + " ")),
            "pgpkey: key is larger than 64 KiB — export it with --export-options export-minimal");
  // This text has no armor at all, so the size error must win over the format error.
  EXPECT_EQ(errorText(pgpkey::Parse(std::string(65537, 'x'))),
            "pgpkey: key is larger than 64 KiB — export it with --export-options export-minimal");
}

// ---- ParseAll ----------------------------------------------------------------

std::vector<std::string> fingerprints(const std::vector<pgpkey::Info>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.Fingerprint);
  return out;
}

TEST(PgpkeyParseAll, StopsAtTheMaximum) {
  const auto& keys = Keys::instance().thirty();
  std::string blocks;
  std::vector<std::string> expected;
  for (const auto& k : keys) {
    blocks += k.armored;
    expected.push_back(k.facts.fingerprint);
  }
  std::vector<std::string> everyFingerprint;
  for (const auto& k : keys) everyFingerprint.push_back(k.facts.fingerprint);
  // One block with all thirty keys, in the order gpg keeps them.
  const std::string oneBlock = Keys::instance().home().exportArmored(everyFingerprint);
  // gpg exports in keyring order, not in the order of its arguments, so the expected order is read
  // from a listing.
  std::vector<std::string> ringOrder;
  for (const auto& f : Keys::instance().home().list(everyFingerprint)) ringOrder.push_back(f.fingerprint);
  ASSERT_EQ(ringOrder.size(), 30u);

  const auto first = [](const std::vector<std::string>& all, std::size_t n) {
    return std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  };
  struct Case {
    std::string name;
    // A reference, so blocks and oneBlock must outlive the table.
    const std::string& data;
    std::size_t max;
    std::vector<std::string> want;
  };
  // The maximum counts keys, not blocks, so it also cuts off within the single block of thirty. A
  // maximum above the number of keys returns all of them, and 0 returns nothing.
  const std::vector<Case> cases = {
      {"thirty blocks, at most 21", blocks, 21, first(expected, 21)},
      {"thirty blocks, at most 40", blocks, 40, expected},
      {"thirty blocks, at most 0", blocks, 0, {}},
      {"one block of thirty, at most 21", oneBlock, 21, first(ringOrder, 21)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto infos = pgpkey::ParseAll(c.data, c.max);
    EXPECT_EQ(fingerprints(infos), c.want);
  }
  const auto infos = pgpkey::ParseAll(blocks, 21);
  ASSERT_EQ(infos.size(), 21u);
  EXPECT_EQ(infos[20].Name, "Key 21");
  EXPECT_EQ(infos[20].UserIDs, std::vector<std::string>{"Key 21 <k21@example.org>"});
}

TEST(PgpkeyParseAll, SkipsWhatItCannotRead) {
  const GpgHome& home = Keys::instance().home();
  const Generated& alice = key("ed25519");
  const Generated& bob = key("bob");
  const std::string garbage = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!!!\n-----END PGP PUBLIC KEY BLOCK-----\n";
  const std::string secretUnderPublicLabel =
      pgptest::armor(home.exportSecretBinary(alice.facts.fingerprint), "PUBLIC KEY BLOCK");
  struct Case {
    std::string name;
    std::string data;
    std::vector<std::string> want;
  };
  // Unlike Parse, ParseAll passes over text between blocks and goes on after a bad one. Cutting 20
  // characters leaves just "-----END PGP PU" of the end marker, so that block is not complete.
  // Secret packets under a public label, which Parse refuses, still yield the key's fingerprint
  // here; a block labelled as private yields nothing.
  const std::vector<Case> cases = {
      {"nothing", "", {}},
      {"begin marker without end marker", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEZ\n", {}},
      {"key block cut before its end marker", alice.armored.substr(0, alice.armored.size() - 20), {}},
      {"unreadable block between two keys",
       alice.armored + garbage + bob.armored,
       {alice.facts.fingerprint, bob.facts.fingerprint}},
      {"text around the blocks",
       "Keys:\n" + alice.armored + "and\n" + bob.armored + "end\n",
       {alice.facts.fingerprint, bob.facts.fingerprint}},
      {"a dangling begin marker at the end",
       alice.armored + "-----BEGIN PGP PUBLIC KEY BLOCK-----\n",
       {alice.facts.fingerprint}},
      {"private key block", home.exportSecretArmored(alice.facts.fingerprint), {}},
      {"secret key under a public label", secretUnderPublicLabel, {alice.facts.fingerprint}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprints(pgpkey::ParseAll(c.data, 21)), c.want);
  }
}

// ---- ParseEach ---------------------------------------------------------------

// Keys read side by side come out as Parse reads each one, in the order
// given, and nothing reaches standard error meanwhile.
TEST(PgpkeyParseEach, ReadsEveryTextAsParseDoes) {
  const GpgHome& home = Keys::instance().home();
  std::vector<std::string> texts;
  for (const auto& k : Keys::instance().thirty()) texts.push_back(k.armored);
  // Each insertion shifts what follows, so the extra texts end up at 3, 7, 11, 15 and 19 among the
  // small keys: an empty text, an RSA key, a private key block, a broken block and a block with
  // two keys.
  texts.insert(texts.begin() + 3, "");
  texts.insert(texts.begin() + 7, key("rsa3072").armored);
  texts.insert(texts.begin() + 11, home.exportSecretArmored(key("ed25519").facts.fingerprint));
  texts.insert(texts.begin() + 15, "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!!!\n-----END PGP PUBLIC KEY BLOCK-----");
  texts.insert(texts.begin() + 19,
               home.exportArmored({key("ed25519").facts.fingerprint, key("bob").facts.fingerprint}));
  texts.push_back(std::string(65537, 'x'));
  texts.push_back(key("revoked").armored);
  texts.push_back(key("expired").armored);
  // The views point into texts, so they are made once no more strings will be added; growing the
  // vector afterwards could leave them dangling.
  const std::vector<std::string_view> views(texts.begin(), texts.end());

  testing::internal::CaptureStderr();
  const std::vector<util::Result<pgpkey::Info>> each = pgpkey::ParseEach(views);
  // A known word written last proves that the capture works: the buffer must hold "after" and
  // nothing from ParseEach.
  std::fputs("after", stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "after");

  ASSERT_EQ(each.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const auto one = pgpkey::Parse(texts[i]);
    ASSERT_EQ(each[i].has_value(), one.has_value()) << errorText(each[i]) << " / " << errorText(one);
    if (!one) {
      EXPECT_EQ(errorText(each[i]), errorText(one));
      continue;
    }
    EXPECT_EQ(each[i]->Fingerprint, one->Fingerprint);
    EXPECT_EQ(each[i]->Algorithm, one->Algorithm);
    EXPECT_EQ(each[i]->Bits, one->Bits);
    EXPECT_EQ(each[i]->Created, one->Created);
    EXPECT_EQ(each[i]->Expires, one->Expires);
    EXPECT_EQ(each[i]->Revoked, one->Revoked);
    EXPECT_EQ(each[i]->Subkeys, one->Subkeys);
    EXPECT_EQ(each[i]->Name, one->Name);
    EXPECT_EQ(each[i]->UserIDs, one->UserIDs);
  }

  // What was read in a helper thread still checks signatures.
  const std::string& signer = Keys::instance().thirty()[5].facts.fingerprint;
  // thirty()[5] is Key 6; the empty text inserted at 3 moved it from index 5 to 6, and the later
  // insertions came after it.
  ASSERT_TRUE(each[6]);
  ASSERT_EQ(each[6]->Fingerprint, signer);
  EXPECT_EQ(errorText(each[6]->VerifySignature("hello", home.detachSign(signer, "hello"))), "ok");

  EXPECT_TRUE(pgpkey::ParseEach({}).empty());
}

// ---- VerifySignature ---------------------------------------------------------

TEST(PgpkeyVerify, ChecksDetachedSignaturesMadeByGpg) {
  const GpgHome& home = Keys::instance().home();
  const Generated& alice = key("ed25519");
  const Generated& bob = key("bob");
  const Generated& sam = key("signing-subkey");
  const std::string message = "vellum-pop challenge 0123456789\n";
  const std::string byAlice = home.detachSign(alice.facts.fingerprint, message);
  const std::string byBob = home.detachSign(bob.facts.fingerprint, message);
  ASSERT_EQ(sam.facts.subkeyFingerprints.size(), 1u);
  // The "!" makes gpg sign with exactly this subkey instead of choosing a key itself.
  const std::string bySamsSubkey = home.detachSign(sam.facts.subkeyFingerprints[0] + "!", message);

  auto aliceInfo = pgpkey::Parse(alice.armored);
  auto samInfo = pgpkey::Parse(sam.armored);
  ASSERT_TRUE(aliceInfo && samInfo);

  // Default-constructed, without going through Parse; checking a signature against it must give an
  // ordinary error.
  const pgpkey::Info notParsed;
  const std::string failed = "pgpkey: signature check failed: ";
  struct Case {
    std::string name;
    const pgpkey::Info& info;
    std::string message;
    std::string signature;
    std::string result;
  };
  // Two kinds of failure are kept apart: "invalid signature" for a signature that does not fit the
  // key or message, "bad format" for text that is no signature, even when it is well-formed armor
  // holding a key. An empty message is a valid input: its own signature passes, a signature over
  // another message does not.
  const std::vector<Case> cases = {
      {"own signature", *aliceInfo, message, byAlice, "ok"},
      {"signature by a signing subkey", *samInfo, message, bySamsSubkey, "ok"},
      {"changed message", *aliceInfo, message + "x", byAlice, failed + "invalid signature"},
      {"empty message", *aliceInfo, "", byAlice, failed + "invalid signature"},
      {"own signature over an empty message", *aliceInfo, "", home.detachSign(alice.facts.fingerprint, ""), "ok"},
      {"another key's signature", *aliceInfo, message, byBob, failed + "invalid signature"},
      {"not a signature", *aliceInfo, message, "hello", failed + "bad format"},
      {"empty signature", *aliceInfo, message, "", failed + "bad format"},
      {"a key instead of a signature", *aliceInfo, message, alice.armored, failed + "bad format"},
      {"an Info that holds no key", notParsed, message, byAlice, failed + "invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(c.info.VerifySignature(c.message, c.signature)), c.result);
  }
}

TEST(PgpkeyVerify, ChecksAgainstThatKeyAloneWhenABlockHeldSeveral) {
  const GpgHome& home = Keys::instance().home();
  const Generated& alice = key("ed25519");
  const Generated& bob = key("bob");
  const std::string message = "one block, two keys";
  const auto infos = pgpkey::ParseAll(home.exportArmored({alice.facts.fingerprint, bob.facts.fingerprint}), 21);
  // The checks below rely on Alice at index 0 and Bob at 1, so another order stops the test.
  ASSERT_EQ(fingerprints(infos), (std::vector<std::string>{alice.facts.fingerprint, bob.facts.fingerprint}));
  const std::string byBob = home.detachSign(bob.facts.fingerprint, message);
  // Bob's key came in the same block, yet it must not count for Alice's Info.
  EXPECT_EQ(errorText(infos[0].VerifySignature(message, byBob)), "pgpkey: signature check failed: invalid signature");
  EXPECT_EQ(errorText(infos[1].VerifySignature(message, byBob)), "ok");
}

TEST(PgpkeyVerify, LimitsTheSignatureTo16KiB) {
  const GpgHome& home = Keys::instance().home();
  const Generated& alice = key("ed25519");
  auto info = pgpkey::Parse(alice.armored);
  ASSERT_TRUE(info);
  const std::string message = "sized";
  const std::string signature = home.detachSign(alice.facts.fingerprint, message);
  ASSERT_LT(signature.size(), pgpkey::kMaxSignatureBytes);
  // Trailing newlines do not spoil the signature but do count towards its size: 16384 bytes pass,
  // and one more newline is refused.
  const std::string exact = signature + std::string(pgpkey::kMaxSignatureBytes - signature.size(), '\n');
  ASSERT_EQ(exact.size(), 16384u);
  EXPECT_EQ(errorText(info->VerifySignature(message, exact)), "ok");
  EXPECT_EQ(errorText(info->VerifySignature(message, exact + "\n")), "pgpkey: signature too large");
  // Size is judged before format: these bytes are no signature, but the error must be about their
  // length.
  EXPECT_EQ(errorText(info->VerifySignature(message, std::string(16385, '\0'))), "pgpkey: signature too large");
}

}  // namespace
