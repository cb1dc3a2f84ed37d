// The policy, usability and display rules and library errors; keys made by
// gpg are in pgpkey_linux_test.cpp.

#include "pgpkey/pgpkey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/time.h"

namespace {

// Turns the outcome of a check into one string, "ok" or the exact error text, so that one table
// can hold accepted and refused inputs alike. The policy and usability checks get Info values
// filled in by hand with no key behind them, which lets the tables choose algorithms, sizes and
// times freely. Parsing and fingerprint grouping work on plain text instead.
std::string errorText(const util::Status& s) { return s ? std::string("ok") : s.error().text(); }
template <class T>
std::string errorText(const util::Result<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

util::Time at(const char* rfc3339) { return util::parseRFC3339(rfc3339).value(); }

TEST(PgpkeyParse, LibraryErrorsStayFindableAsTheCause) {
  // Exclamation marks are outside the base64 alphabet, so the armor frame is sound but its body
  // cannot be decoded.
  auto info = pgpkey::Parse("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!!!\n-----END PGP PUBLIC KEY BLOCK-----");
  ASSERT_FALSE(info);
  // Must end the test on null, because the next line reads through the pointer.
  ASSERT_NE(info.error().cause(), nullptr);
  EXPECT_EQ("pgpkey: " + info.error().cause()->text(), info.error().text());
}

// ---- Policy, usability and display ------------------------------------------

pgpkey::Info infoWith(std::string algorithm, int bits) {
  // The fields not set here keep their defaults, which the usability test relies on to mean
  // neither revoked nor expiring.
  pgpkey::Info info;
  info.Algorithm = std::move(algorithm);
  info.Bits = bits;
  return info;
}

TEST(PgpkeyPolicy, AcceptsOnlyStrongAlgorithms) {
  struct Case {
    std::string algorithm;
    int bits;
    std::string result;
  };
  // The check works by refusal: DSA and ElGamal fail at large sizes too, RSA fails below 3072, and
  // unknown names pass. A size of 0 is refused for RSA but not for Ed25519.
  const std::vector<Case> cases = {
      {"DSA", 3072, "pgpkey: DSA keys are not accepted"},
      {"ElGamal", 4096, "pgpkey: ElGamal keys are not accepted"},
      {"RSA", 2048, "pgpkey: RSA keys below 3072 bits are not accepted (got 2048)"},
      {"RSA", 3071, "pgpkey: RSA keys below 3072 bits are not accepted (got 3071)"},
      {"RSA", 0, "pgpkey: RSA keys below 3072 bits are not accepted (got 0)"},
      {"RSA", 3072, "ok"},
      {"RSA", 4096, "ok"},
      {"Ed25519", 0, "ok"},
      {"ECDH Curve25519", 0, "ok"},
      {"ECDSA ?", 0, "ok"},
      {"algorithm 99", 0, "ok"},
      {"dsa", 0, "ok"},  // names are compared exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm + " " + std::to_string(c.bits));
    EXPECT_EQ(errorText(pgpkey::CheckPolicy(infoWith(c.algorithm, c.bits))), c.result);
  }
}

TEST(PgpkeyPolicy, UsableUnlessRevokedOrExpired) {
  pgpkey::Info forever = infoWith("Ed25519", 0);
  pgpkey::Info expiring = forever;
  // This is 01:30:00 UTC on the next day. The key is still usable at that very second and expired
  // one second later, and the message gives the UTC date, not the local 4 July.
  expiring.Expires = at("2031-07-04T23:30:00-02:00");  // 2031-07-05 in UTC
  pgpkey::Info revokedAndExpired = expiring;
  revokedAndExpired.Revoked = true;
  struct Case {
    std::string name;
    const pgpkey::Info& info;
    const char* now;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"no expiry", forever, "9999-01-01T00:00:00Z", "ok"},
      {"before expiry", expiring, "2031-07-05T01:29:59Z", "ok"},
      {"at expiry", expiring, "2031-07-05T01:30:00Z", "ok"},
      {"after expiry, date in UTC", expiring, "2031-07-05T01:30:01Z", "pgpkey: key expired on 2031-07-05"},
      {"revocation is reported first", revokedAndExpired, "2040-01-01T00:00:00Z", "pgpkey: key is revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(pgpkey::CheckUsable(c.info, at(c.now))), c.result);
  }
}

TEST(PgpkeyFormat, GroupsFingerprintsInFours) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"ABC", "ABC"},
      {"ABCD", "ABCD"},
      {"ABCDE", "ABCD E"},
      {"95DC7064F8975D7DACCE6F171C62A5470DE13F9A", "95DC 7064 F897 5D7D ACCE 6F17 1C62 A547 0DE1 3F9A"},
      {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
       "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567 89AB CDEF"},
  };
  // A short last group is kept, as in "ABCD E", and a length divisible by four leaves no trailing
  // blank.
  for (const auto& c : cases) EXPECT_EQ(pgpkey::FormatFingerprint(c.in), c.out) << c.in;
}
}  // namespace
