// The devserver's state file: what it writes reads back as it was, and a
// damaged file is refused with a message naming what is wrong, so that the
// service stops instead of serving or overwriting it.

#include "state.h"

#include <gtest/gtest.h>

#include <string>

#include "util/time.h"

namespace {

devserver::State sample() {
  devserver::State s;
  s.Tokens["0123abcd"] = "alice";
  s.Accounts["alice"] = {"ssh-ed25519 AAAAC3Nza alice@example"};
  s.Keysets["alice"] = {std::string("{\"format\":\"x\"}\n\0\xff", 17), "-----BEGIN SSH SIGNATURE-----", 3};
  for (std::uint64_t i = 0; i < 2; ++i) {
    translog::Entry e;
    e.Seq = i;
    e.Handle = i == 0 ? "alice" : "b\"o\\b";
    e.KeysetHash = std::string(64, static_cast<char>('a' + i));
    e.PrevHash = i == 0 ? devserver::kZeroHash : s.Log.back().EntryHash;
    e.Time = *util::parseRFC3339(i == 0 ? "2026-01-02T03:04:05Z" : "2026-01-02T03:04:06Z");
    e.EntryHash = e.ComputeHash();
    s.Log.push_back(e);
  }
  s.Verified["alice"] = {"SHA256:one", "SHA256:two"};
  s.Attestations.push_back({"alice", "SHA256:one", "YmxvYg==", "Y2hhbGxlbmdl"});
  s.Profiles["alice"]["display_name"] = "\"Alice\"";
  return s;
}

bool same(const devserver::State& a, const devserver::State& b) {
  if (a.Keysets.size() != b.Keysets.size()) return false;
  for (const auto& [handle, ks] : a.Keysets) {
    const auto it = b.Keysets.find(handle);
    if (it == b.Keysets.end() || it->second.Payload != ks.Payload || it->second.Signature != ks.Signature ||
        it->second.Sequence != ks.Sequence) {
      return false;
    }
  }
  if (a.Attestations.size() != b.Attestations.size()) return false;
  for (std::size_t i = 0; i < a.Attestations.size(); ++i) {
    const auto &x = a.Attestations[i], &y = b.Attestations[i];
    if (x.Handle != y.Handle || x.Fingerprint != y.Fingerprint || x.BlobB64 != y.BlobB64 ||
        x.ChallengeB64 != y.ChallengeB64) {
      return false;
    }
  }
  if (a.Accounts.size() != b.Accounts.size()) return false;
  for (const auto& [handle, acct] : a.Accounts) {
    const auto it = b.Accounts.find(handle);
    if (it == b.Accounts.end() || it->second.IdentityKey != acct.IdentityKey) return false;
  }
  return a.Tokens == b.Tokens && a.Log == b.Log && a.Verified == b.Verified && a.Profiles == b.Profiles;
}

TEST(StateFile, WhatIsWrittenReadsBackAsItWas) {
  const devserver::State s = sample();
  const std::string text = devserver::encodeState(s);
  auto back = devserver::decodeState(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(same(*back, s)) << text;
  EXPECT_EQ(devserver::encodeState(*back), text);

  auto empty = devserver::decodeState(devserver::encodeState(devserver::State{}));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(same(*empty, devserver::State{}));
}

TEST(StateFile, ADamagedFileIsRefusedSayingWhatIsWrong) {
  const std::string good = devserver::encodeState(sample());
  // `good` with its first `from` replaced by `to`.
  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const auto at = s.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "no " << from << " in " << good;
    s.replace(at, from.size(), to);
    return s;
  };
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "state file: Empty: no JSON found"},
      {"cut short", "{\"version\":1,",
       "state file: The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc."},
      {"an array", "[]", "state file: not a JSON object"},
      {"no version", "{}", "state file: bad version"},
      {"another version", edited("\"version\":1", "\"version\":2"), "state file: unknown version 2"},
      {"no tokens", edited("\"tokens\"", "\"tokenz\""), "state file: bad tokens"},
      {"a token's handle a number", edited("\"0123abcd\":\"alice\"", "\"0123abcd\":7"), "state file: bad token"},
      {"accounts a number", edited("\"accounts\":{", "\"accounts\":7,\"x\":{"), "state file: bad accounts"},
      {"an account a string", edited("{\"identity_key\":\"ssh-ed25519 AAAAC3Nza alice@example\"}", "\"x\""),
       "state file: bad account"},
      {"an account without its key", edited("\"identity_key\"", "\"identity\""), "state file: bad identity_key"},
      {"a keyset a number", edited("\"keysets\":{\"alice\":{", "\"keysets\":{\"alice\":7,\"x\":{"),
       "state file: bad keyset"},
      {"a keyset's payload not base64", edited("\"payload_b64\":\"", "\"payload_b64\":\"!"),
       "state file: bad keyset payload: illegal base64 data at input byte 0"},
      {"a keyset's sequence text", edited("\"sequence\":3", "\"sequence\":\"3\""), "state file: bad sequence"},
      {"a keyset's sequence negative", edited("\"sequence\":3", "\"sequence\":-3"), "state file: bad sequence"},
      {"no signature", edited("\"signature\"", "\"sig\""), "state file: bad signature"},
      {"the log an object", edited("\"log\":[", "\"log\":{},\"x\":["), "state file: bad log"},
      {"a log entry a number", edited("\"log\":[", "\"log\":[7,"), "state file: bad log entry"},
      {"a log entry without its hash", edited("\"entry_hash\"", "\"hash\""), "state file: bad entry_hash"},
      {"a log entry's time", edited("\"time\":\"2026-01-02T03:04:05Z\"", "\"time\":\"today\""),
       "state file: bad log entry time: "},
      {"a log entry out of place", edited("\"seq\":0", "\"seq\":1"), "state file: log entry 0 has seq 1"},
      {"a broken chain", edited("\"prev_hash\":\"" + devserver::kZeroHash, "\"prev_hash\":\"" + std::string(64, '1')),
       "state file: log entry 0 does not link to its predecessor"},
      {"a verified list a string",
       edited("\"verified\":{\"alice\":[\"SHA256:one\",\"SHA256:two\"]", "\"verified\":{\"alice\":\"SHA256:one\""),
       "state file: bad verified list"},
      {"a verified fingerprint a number", edited("[\"SHA256:one\"", "[1"), "state file: bad verified list"},
      {"no verified", edited("\"verified\"", "\"checked\""), "state file: bad verified"},
      {"no attestations", edited("\"attestations\"", "\"proofs\""), "state file: bad attestations"},
      {"an attestation a string", edited("\"attestations\":[{", "\"attestations\":[\"x\",{"),
       "state file: bad attestation"},
      {"an attestation without its blob", edited("\"blob_b64\"", "\"blob\""), "state file: bad blob_b64"},
      {"no profiles", edited("\"profiles\"", "\"profile\""), "state file: bad profiles"},
      {"a profile a list",
       edited("\"profiles\":{\"alice\":{\"display_name\":\"\\\"Alice\\\"\"}", "\"profiles\":{\"alice\":[]"),
       "state file: bad profile"},
      {"a profile member an object", edited("\"display_name\":\"\\\"Alice\\\"\"", "\"display_name\":{}"),
       "state file: bad profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = devserver::decodeState(c.text);
    ASSERT_FALSE(got.has_value());
    // A time's own complaint follows the devserver's words.
    if (c.error.back() == ' ') {
      EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error);
    } else {
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
