// The keyset's JSON form: the golden payload, the writer's layout and
// escaping, and strict reading.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "keyset/keyset.h"
#include "keyset/test_support.h"
#include "util/text.h"

namespace {

using keyset_test::armoredBlock;
using keyset_test::at;
using keyset_test::dataPath;
using keyset_test::kLaptopFP;
using keyset_test::kSecondFP;
using keyset_test::pubLine;
using keyset_test::readText;
using keyset_test::validKeyset;

// The keyset behind tests/data/keyset/golden_payload.json.
keyset::Keyset goldenKeyset() {
  // These values and the golden file must change together: GoldenSignedPayload writes this keyset
  // and compares bytes, then reads the file and compares values.
  keyset::Keyset ks;
  ks.Format = "vellum-keyset/v1";
  ks.Handle = "alice";
  ks.Sequence = 7;
  ks.IssuedAt = at("2025-01-31T09:30:00Z");
  // The same instant as 09:30:00Z. A writer that turned times into UTC, or a reader that dropped
  // the offset, would fail the golden test on this value.
  ks.ValidUntil = at("2025-02-07T10:30:00+01:00");
  ks.IdentityKey = pubLine("identity_ed25519.pub");

  keyset::Key k;
  k.PublicKey = pubLine("laptop_ed25519.pub");
  k.Fingerprint = kLaptopFP;
  k.Label = "laptop <&>";
  k.AddedAt = at("2025-01-31T09:30:00Z");
  // Nine fraction digits, down to the nanosecond; a reader that stopped at microseconds would lose
  // the final 789.
  k.ExpiresAt = at("2025-06-30T23:59:59.123456789Z");
  k.PossessionVerifiedAt = at("2025-01-31T09:30:00Z");
  k.Attestation = keyset::Attestation{"fido-u2f", "", "00000000-0000-0000-0000-000000000000", true};
  ks.Keys.push_back(k);

  keyset::PGPKey p;
  p.PublicKey = armoredBlock();
  // Forty uppercase hex digits, one of the two lengths validation accepts; the other is 64.
  p.Fingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";
  p.Label = "mail";
  p.AddedAt = at("2025-01-31T10:30:00+01:00");
  p.ExpiresAt = at("2026-01-31T10:30:00.5+01:00");
  ks.PGPKeys.push_back(p);

  keyset::Revocation r;
  r.Fingerprint = kSecondFP;
  r.Label = "old desktop";
  r.RevokedAt = at("2025-01-20T08:00:00Z");
  r.Reason = "lost on a train";
  ks.Revoked.push_back(r);
  return ks;
}

std::string golden() { return readText(dataPath("golden_payload.json")); }

TEST(KeysetPayload, GoldenSignedPayload) {
  const keyset::Keyset ks = goldenKeyset();
  auto signer = keyset_test::loadSigner(dataPath("identity_ed25519"));
  ASSERT_NE(signer, nullptr);
  auto sig = keyset::Sign(ks, *signer);
  ASSERT_TRUE(sig.has_value()) << sig.error().text();
  // The bytes are compared, not the parsed values, because the signature covers the bytes: a
  // change of indentation or member order alone would make a different payload.
  EXPECT_EQ(sig->Payload, golden());

  auto back = keyset::Parse(golden());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, ks);
  // The offsets survive reading, not just the instants.
  EXPECT_EQ(back->ValidUntil.offset(), 3600);
  EXPECT_EQ(back->Keys[0].ExpiresAt->nanos(), 123456789);
}

TEST(KeysetPayload, EmptyListsAndOmittedMembers) {
  keyset::Keyset ks = validKeyset();
  // Empty lists are not treated alike: `keys` and `revoked` are written as [], while `pgp_keys`
  // disappears with its name. The document also ends at its closing brace, without a line feed.
  ks.Keys.clear();
  ks.PGPKeys.clear();
  ks.Revoked.clear();
  auto out = keyset::Marshal(ks);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out,
            "{\n"
            "  \"format\": \"vellum-keyset/v1\",\n"
            "  \"handle\": \"alice\",\n"
            "  \"sequence\": 1,\n"
            "  \"issued_at\": \"2025-01-31T09:30:00Z\",\n"
            "  \"valid_until\": \"2025-02-07T09:30:00Z\",\n"
            "  \"identity_key\": \"" +
                pubLine("identity_ed25519.pub") +
                "\",\n"
                "  \"keys\": [],\n"
                "  \"revoked\": []\n"
                "}");

  // Optional members and empty revocation texts are left out; a zero
  // added_at is still written.
  ks = validKeyset();
  // A default Time is written as the first second of year 1.
  ks.Keys[0].AddedAt = util::Time();
  // A key's label keeps its line even when it is empty, whereas an empty reason in a revocation is
  // dropped along with its name.
  ks.Keys[0].Label = "";
  ks.PGPKeys.clear();
  ks.Revoked[0].Reason = "";
  // Fractions lose their trailing zeros, so .120 is written as .12.
  ks.Revoked[0].RevokedAt = at("2025-01-20T08:00:00.120Z");
  // `verified` is written even when false; it does not count as an empty optional member.
  ks.Keys[0].Attestation = keyset::Attestation{"tpm", "Acme", "", false};
  out = keyset::Marshal(ks);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // Only the end of the document is spelled out, from `keys` onwards, since the first half of the
  // test has already fixed the layout of the members before it.
  const std::string tail = std::string("  \"keys\": [\n") +
                           "    {\n"
                           "      \"public_key\": \"" +
                           pubLine("laptop_ed25519.pub") + "\",\n" + "      \"fingerprint\": \"" + kLaptopFP + "\",\n" +
                           "      \"label\": \"\",\n"
                           "      \"added_at\": \"0001-01-01T00:00:00Z\",\n"
                           "      \"attestation\": {\n"
                           "        \"type\": \"tpm\",\n"
                           "        \"vendor\": \"Acme\",\n"
                           "        \"verified\": false\n"
                           "      }\n"
                           "    }\n"
                           "  ],\n"
                           "  \"revoked\": [\n"
                           "    {\n"
                           "      \"fingerprint\": \"" +
                           kSecondFP + "\",\n" +
                           "      \"revoked_at\": \"2025-01-20T08:00:00.12Z\"\n"
                           "    }\n"
                           "  ]\n"
                           "}";
  // Sizes are unsigned: if the output were shorter than the tail, the subtraction below would wrap
  // and substr would throw.
  ASSERT_GE(out->size(), tail.size());
  EXPECT_EQ(out->substr(out->size() - tail.size()), tail);
  // The tail shows no pgp_keys between `keys` and `revoked`; this search covers the members ahead
  // of it as well.
  EXPECT_EQ(out->find("pgp_keys"), std::string::npos);
}

TEST(KeysetPayload, TextEscaping) {
  const struct {
    std::string label;
    std::string json;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\r\t\b\f", R"("line\nfeed\r\t\b\f")"},
      {std::string("nul\0\x1f", 5), R"("nul\u0000\u001f")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"sep\u2028par\u2029", R"("sep\u2028par\u2029")"},
      {"bad \xff\xfe utf8 \xc3", R"("bad \ufffd\ufffd utf8 \ufffd")"},
      {"caf\u00e9 \U0001F511 /", "\"caf\u00e9 \U0001F511 /\""},
  };
  for (const auto& c : cases) {
    keyset::Keyset ks = validKeyset();
    ks.Keys[0].Label = c.label;
    auto out = keyset::Marshal(ks);
    ASSERT_TRUE(out.has_value());
    // The indent in front and the comma and line feed behind pin down the whole member, so a stray
    // character at either end of the value is noticed.
    EXPECT_NE(out->find("      \"label\": " + c.json + ",\n"), std::string::npos) << util::quote(c.label);
    // What was written reads back as the valid-UTF-8 form of the label.
    auto back = keyset::Parse(*out);
    // Reading must work for the labels with broken UTF-8 too, since the writer has already
    // replaced their bad bytes.
    ASSERT_TRUE(back.has_value()) << back.error().text();
    if (c.label.find('\xff') == std::string::npos && c.label.find('\xc3') == std::string::npos) {
      EXPECT_EQ(back->Keys[0].Label, c.label);
    }
  }
}

TEST(KeysetPayload, YearOutsideRFC3339) {
  keyset::Keyset ks = validKeyset();
  // One second after 9999-12-31T23:59:59Z. RFC 3339 has room for four year digits only, so this
  // time has no written form and Marshal has to fail.
  ks.Keys[0].AddedAt = util::Time::fromUnix(253402300800);  // 10000-01-01
  auto out = keyset::Marshal(ks);
  ASSERT_FALSE(out.has_value());
  // Marshal hands on the formatter's error without naming the member. Asking the formatter
  // directly keeps its wording out of this test.
  EXPECT_EQ(out.error().text(), util::formatRFC3339(ks.Keys[0].AddedAt).error().text());

  auto signer = keyset_test::loadSigner(dataPath("identity_ed25519"));
  ASSERT_NE(signer, nullptr);
  auto sig = keyset::Sign(ks, *signer);
  ASSERT_FALSE(sig.has_value());
  // Sign has to write the payload before it can sign it, so it stops with the same error and
  // yields no signature.
  EXPECT_EQ(sig.error().text(), out.error().text());
}

TEST(KeysetPayload, RoundTripThroughParse) {
  keyset::Keyset ks = validKeyset();
  // 2^64 - 1, the largest value allowed. A reader going through a double, which is exact for every
  // whole number only up to 2^53, would not give it back, and a signed 64-bit integer cannot hold
  // it.
  ks.Sequence = 18446744073709551615u;
  // West of UTC and with a half hour, so the sign and the minutes of the offset both have to
  // survive.
  ks.Keys[0].ExpiresAt = at("2025-02-01T00:00:00-07:30");
  // One nanosecond: the eight zeros before the 1 must be written, although zeros at the end of a
  // fraction are dropped.
  ks.PGPKeys[0].PossessionVerifiedAt = at("2025-01-31T09:30:00.000000001Z");
  auto out = keyset::Marshal(ks);
  ASSERT_TRUE(out.has_value());
  auto back = keyset::Parse(*out);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, ks);
}

// A small valid document in compact form, to be edited by the cases below.
std::string doc(const std::string& keyMembers = "", const std::string& topMembers = "") {
  // keyMembers lands behind added_at in the only key, and topMembers just before the closing
  // brace. Each therefore has to be empty or start with a comma, as in `,"comment":"x"`. `revoked`
  // is an empty list and `pgp_keys` is absent, so that cases can fill in the one and add the
  // other.
  return R"({"format":"vellum-keyset/v1","handle":"alice","sequence":3,)"
         R"("issued_at":"2025-01-31T09:30:00Z","valid_until":"2025-02-07T09:30:00Z",)"
         R"("identity_key":")" +
         pubLine("identity_ed25519.pub") + R"(","keys":[{"public_key":")" + pubLine("laptop_ed25519.pub") +
         R"(","fingerprint":")" + kLaptopFP + R"(","label":"laptop","added_at":"2025-01-31T09:30:00Z")" + keyMembers +
         R"(}],"revoked":[])" + topMembers + "}";
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const auto pos = s.find(from);
  // ASSERT cannot be used in a function that returns a value. If doc() changes and `from` is no
  // longer in it, this reports the stale case, which might otherwise pass on an unedited document.
  // Only the first match is replaced.
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

// doc() with the keys list written as null.
std::string nullKeys() {
  const std::string d = doc();
  const auto from = d.find(R"("keys":[)");
  // The search starts at `keys` and finds the end of its list. The three characters of "}]," are
  // dropped by to + 3, and the new text brings its own comma, which gives
  // `"keys":null,"revoked":[]`.
  const auto to = d.find("}],", from);
  return d.substr(0, from) + R"("keys":null,)" + d.substr(to + 3);
}

TEST(KeysetParse, StrictReading) {
  // Errors from reading start with this, while errors from validation have only "keyset: " in
  // front. Reading is finished before validation starts: for pgp_keys [null,{"fpr":"x"}] the
  // unknown member in entry 1 is reported, although the null entry 0 would not pass validation
  // either.
  const std::string m = "keyset: malformed payload: ";
  const struct {
    // Names the case in failure messages, since the loop sets no trace.
    const char* name;
    // Reading goes from front to back and stops at the first fault, so a sequence of 2.5 followed
    // by a second sequence is reported as a bad number, not as a repetition. It also ends with the
    // first complete value: a second document with an unknown member does no harm, though it would
    // be refused on its own.
    std::string payload;
    // Numbers are judged by how they are spelled: 3.0, 3e0 and -0 are refused although each equals
    // a whole number. The star stands where the rest of the message is not fixed by the test, as
    // for errors in the JSON itself.
    std::string want;  // empty: parses; a trailing "*" matches any rest
  } cases[] = {
      {"compact document", doc(), ""},
      {"leading white space and trailing bytes", " \r\n\t" + doc() + "\ngarbage {\"x\":", ""},
      {"a second document after the first", doc() + doc(R"(,"bogus":1)"), ""},
      {"brackets and quotes inside strings", replaced(doc(), R"("label":"laptop")", R"("label":"}]\"[{\\")") + "]]}",
       ""},
      // Unknown members at every depth; keys match exactly.
      {"unknown top-level member", doc("", R"(,"extra":{"a":[1,2]})"), m + "unknown member \"extra\""},
      {"member key in another case", doc("", R"(,"Handle":"alice")"), m + "unknown member \"Handle\""},
      {"unknown member in a key", doc(R"(,"comment":"x")"), m + "unknown member \"comment\" in keys[0]"},
      {"unknown member in an attestation", doc(R"(,"attestation":{"type":"t","verified":true,"serial":"1"})"),
       m + "unknown member \"serial\" in keys[0].attestation"},
      {"unknown member in a revocation",
       replaced(doc(), R"("revoked":[])", R"("revoked":[{"fingerprint":"x","revoked_at":null,"why":""}])"),
       m + "unknown member \"why\" in revoked[0]"},
      {"unknown member in an OpenPGP key", doc("", R"(,"pgp_keys":[null,{"fpr":"x"}])"),
       m + "unknown member \"fpr\" in pgp_keys[1]"},
      // Only SSH keys carry an attestation.
      {"attestation in an OpenPGP key", doc("", R"(,"pgp_keys":[{"attestation":null}])"),
       m + "unknown member \"attestation\" in pgp_keys[0]"},
      // Nulls.
      {"null lists", replaced(doc("", R"(,"pgp_keys":null)"), R"("revoked":[])", R"("revoked":null)"), ""},
      {"null keys list", nullKeys(), ""},
      {"null optionals", doc(R"(,"expires_at":null,"possession_verified_at":null,"attestation":null)"), ""},
      {"null issued_at", replaced(doc(), R"("issued_at":"2025-01-31T09:30:00Z")", R"("issued_at":null)"),
       "keyset: issued_at and valid_until are required"},
      {"missing valid_until", replaced(doc(), R"("valid_until":"2025-02-07T09:30:00Z",)", ""),
       "keyset: issued_at and valid_until are required"},
      {"zero issued_at",
       replaced(doc(), R"("issued_at":"2025-01-31T09:30:00Z")", R"("issued_at":"0001-01-01T00:00:00Z")"),
       "keyset: issued_at and valid_until are required"},
      {"null key entry", replaced(doc(), R"("revoked":[])", R"("revoked":[null])"),
       "keyset: revoked[0]: fingerprint and revoked_at are required"},
      // A null document is the zero keyset, like a null entry: validation reports it.
      {"null document", "null", "keyset: unsupported format \"\""},
      {"null document, bytes after it", " null {\"format\":", "keyset: unsupported format \"\""},
      // sequence must be a plain unsigned integer.
      {"sequence max", replaced(doc(), R"("sequence":3)", R"("sequence":18446744073709551615)"), ""},
      {"sequence 0", replaced(doc(), R"("sequence":3)", R"("sequence":0)"), "keyset: sequence must be >= 1"},
      {"sequence null", replaced(doc(), R"("sequence":3)", R"("sequence":null)"), "keyset: sequence must be >= 1"},
      {"sequence with fraction", replaced(doc(), R"("sequence":3)", R"("sequence":3.0)"),
       m + "sequence: 3.0 is not an integer from 0 to 18446744073709551615"},
      {"sequence with exponent", replaced(doc(), R"("sequence":3)", R"("sequence":3e0)"),
       m + "sequence: 3e0 is not an integer from 0 to 18446744073709551615"},
      {"sequence negative zero", replaced(doc(), R"("sequence":3)", R"("sequence":-0)"),
       m + "sequence: -0 is not an integer from 0 to 18446744073709551615"},
      {"sequence negative", replaced(doc(), R"("sequence":3)", R"("sequence":-3)"),
       m + "sequence: -3 is not an integer from 0 to 18446744073709551615"},
      {"sequence above 2^64-1", replaced(doc(), R"("sequence":3)", R"("sequence":18446744073709551616)"), m + "*"},
      {"sequence as text", replaced(doc(), R"("sequence":3)", R"("sequence":"3")"),
       m + "sequence: expected unsigned integer, got string"},
      {"sequence given twice, a bad first one fails first",
       replaced(doc(), R"("sequence":3)", R"("sequence":2.5,"sequence":4)"),
       m + "sequence: 2.5 is not an integer from 0 to 18446744073709551615"},
      // A member named twice in one object, at any depth: readers differ on
      // which one wins, so the signed bytes would mean two documents.
      {"sequence given twice", replaced(doc(), R"("sequence":3)", R"("sequence":4,"sequence":0)"),
       m + "repeated member \"sequence\""},
      {"handle given twice", replaced(doc(), R"("handle":"alice")", R"("handle":"mallory","handle":"alice")"),
       m + "repeated member \"handle\""},
      {"same value twice", replaced(doc(), R"("revoked":[])", R"("revoked":[],"revoked":[])"),
       m + "repeated member \"revoked\""},
      {"label twice in a key", doc(R"(,"label":"laptop")"), m + "repeated member \"label\" in keys[0]"},
      {"twice in an attestation", doc(R"(,"attestation":{"type":"t","verified":false,"verified":true})"),
       m + "repeated member \"verified\" in keys[0].attestation"},
      {"twice in a revocation",
       replaced(doc(), R"("revoked":[])", R"("revoked":[{"fingerprint":"x","fingerprint":"y"}])"),
       m + "repeated member \"fingerprint\" in revoked[0]"},
      {"twice in an OpenPGP key", doc("", R"(,"pgp_keys":[{"label":null,"label":"x"}])"),
       m + "repeated member \"label\" in pgp_keys[0]"},
      {"the same name in two objects", doc("", R"(,"pgp_keys":[{"label":"a"},{"label":"b"}])"),
       "keyset: pgp_keys[0]: fingerprint must be uppercase hex (40 or 64 digits)"},
      // Timestamps.
      {"time with a space", replaced(doc(), "2025-01-31T09:30:00Z\",\"valid", "2025-01-31 09:30:00Z\",\"valid"),
       m + "issued_at: parsing time \"2025-01-31 09:30:00Z\": not an RFC 3339 date-time"},
      {"time without zone", doc(R"(,"expires_at":"2025-03-01T00:00:00")"),
       m + "keys[0].expires_at: parsing time \"2025-03-01T00:00:00\": not an RFC 3339 date-time"},
      {"time as number", doc(R"(,"possession_verified_at":17)"),
       m + "keys[0].possession_verified_at: expected string, got number"},
      // Other types.
      {"handle as number", replaced(doc(), R"("handle":"alice")", R"("handle":5)"),
       m + "handle: expected string, got number"},
      {"keys as object", replaced(doc(), R"("revoked":[])", R"("revoked":{})"),
       m + "revoked: expected array, got object"},
      {"key entry as text", doc("", R"(,"pgp_keys":["x"])"), m + "pgp_keys[0]: expected object, got string"},
      {"verified as text", doc(R"(,"attestation":{"type":"t","verified":"yes"})"),
       m + "keys[0].attestation.verified: expected boolean, got string"},
      {"top level array", "[" + doc() + "]", m + "expected object, got array"},
      {"top level string", "\"{}\" {}", m + "expected object, got string"},
      // Not JSON.
      {"empty payload", "", m + "json: *"},
      {"white space only", " \n", m + "json: *"},
      {"truncated", doc().substr(0, 100), m + "json: *"},
      {"mismatched brackets", replaced(doc(), R"("revoked":[])", R"("revoked":[})"), m + "json: *"},
      {"leading zero", replaced(doc(), R"("sequence":3)", R"("sequence":03)"), m + "json: *"},
      {"control character in text", replaced(doc(), R"("label":"laptop")", "\"label\":\"lap\ttop\""), m + "json: *"},
      // Validation errors come through unchanged.
      {"invalid handle", replaced(doc(), R"("handle":"alice")", R"("handle":"Alice")"),
       "keyset: invalid handle \"Alice\""},
  };
  for (const auto& c : cases) {
    auto ks = keyset::Parse(c.payload);
    // Success becomes the empty text, so one comparison covers both outcomes, and a document that
    // parses when it should not shows up as a mismatch.
    const std::string got = ks ? "" : ks.error().text();
    // back() needs a text that is not empty, so that test comes first.
    if (!c.want.empty() && c.want.back() == '*') {
      // For "keyset: malformed payload: json: *" the 33 characters before the star are compared.
      // If `got` is shorter, substr gives what there is and the comparison fails.
      EXPECT_EQ(got.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << c.name << ": " << got;
      // Something has to follow the prefix, so an error that gives no reason after "json: " fails.
      EXPECT_GT(got.size(), c.want.size() - 1) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// A payload with room past its end is parsed where it is, and one followed by
// enough bytes of its own, too: either way as from a copy.
TEST(KeysetParse, InPlaceAsFromACopy) {
  // Good documents, broken JSON and breaches of the keyset's own rules are all here, because the
  // room behind a payload must change neither the result nor the wording of an error.
  const std::vector<std::string> payloads = {
      doc(),
      " \r\n\t" + doc() + "\ngarbage {\"x\":",
      doc() + std::string(100, ' ') + "trailing",
      doc("", R"(,"extra":1)"),
      doc().substr(0, 100),
      replaced(doc(), R"("label":"laptop")", "\"label\":\"lap\ttop\""),
      replaced(doc(), R"("sequence":3)", R"("sequence":3.0)"),
      "",
      " \n",
      "\"{}\" {}",
  };
  // Brings a result down to one text, "ok alice" or the error, so that success and failure are
  // compared in the same way.
  const auto outcome = [](const util::Result<keyset::Keyset>& r) { return r ? "ok " + r->Handle : r.error().text(); };
  for (const auto& payload : payloads) {
    // A string_view says nothing about the bytes behind its end, so this call gives the outcome
    // that the other two have to match.
    const std::string want = outcome(keyset::Parse(std::string_view(payload)));
    std::string padded;
    // The order matters: reserve first makes the buffer large enough, and assign then fills it
    // without moving, which leaves at least kParsePadding bytes of capacity behind the text.
    padded.reserve(payload.size() + keyset::kParsePadding);
    padded.assign(payload);
    EXPECT_EQ(outcome(keyset::ParseInPlace(padded)), want) << payload;
    // No extra room is asked for here, so the outcome must not depend on the string's capacity.
    const std::string exact(payload);
    EXPECT_EQ(outcome(keyset::ParseInPlace(exact)), want) << payload;
  }
}

TEST(KeysetParse, Nulls) {
  // A null is accepted in place of a time or a text and is not reported as a wrong type: the
  // optional time stays without a value and the label becomes empty.
  auto ks = keyset::Parse(replaced(doc(R"(,"expires_at":null)"), R"("label":"laptop")", R"("label":null)"));
  ASSERT_TRUE(ks.has_value()) << ks.error().text();
  EXPECT_FALSE(ks->Keys[0].ExpiresAt.has_value());
  EXPECT_EQ(ks->Keys[0].Label, "");
  // doc() has no pgp_keys member at all, and a missing list reads as an empty one.
  EXPECT_TRUE(ks->PGPKeys.empty());

  ks = keyset::Parse(replaced(doc(R"(,"attestation":{"type":"t","vendor":null,"verified":true})"), R"("sequence":3)",
                              R"("sequence":9223372036854775808)"));
  ASSERT_TRUE(ks.has_value()) << ks.error().text();
  // 2^63, one more than a signed 64-bit integer can hold, so the number has to be read as unsigned
  // all the way.
  EXPECT_EQ(ks->Sequence, 9223372036854775808u);
  ASSERT_TRUE(ks->Keys[0].Attestation.has_value());
  // The payload gives vendor as null and leaves out the third field altogether; both come back as
  // empty text.
  EXPECT_EQ(*ks->Keys[0].Attestation, (keyset::Attestation{"t", "", "", true}));
}

}  // namespace
