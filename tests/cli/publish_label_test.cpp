/*
 * Checks the small pure helpers behind the commands that write a keyset, with no service, files or
 * child process involved. They derive a default label from a key path, round a duration to whole
 * hours, shorten an entry hash, and work out what the next keyset takes over from the current one.
 * The first three are tables or lists of inputs and expected results, weighted towards boundaries.
 * The last builds a keyset with expired, unexpiring and revoked entries and compares the lists
 * member by member. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "cli/write_path.h"
#include "keyset/keyset.h"
#include "util/duration.h"
#include "util/time.h"

namespace {

using namespace std::chrono_literals;

// Both slash kinds separate elements on whatever platform the test runs. Trailing separators go
// first, then everything up to the last separator, then one ".pub": "keys/work.pub/" becomes
// "keys/work.pub", "work.pub" and finally "work". An empty label is a valid result here.
TEST(LabelFromPath, LastElementWithoutPubSuffix) {
  struct Case {
    std::string path;
    std::string label;
  };
  const Case cases[] = {
      {"keys/work.pub", "work"},
      {"keys\\work.pub", "work"},
      {"work.pub", "work"},
      {"/home/me/.ssh/id_ed25519.pub", "id_ed25519"},
      {"mixed/dirs\\deep/work.pub", "work"},
      {"keys/work.PUB", "work.PUB"},  // the suffix is cut case-sensitively
      {"keys/work.Pub", "work.Pub"},
      {"work.pub.pub", "work.pub"},  // only one suffix goes
      {"work.pubx", "work.pubx"},
      {"work", "work"},
      {".pub", ""},
      {"keys/.pub", ""},
      {"keys/work.pub/", "work"},  // trailing separators first
      {"keys\\work.pub\\\\", "work"},
      {"C:\\Users\\me\\.ssh\\work.pub", "work"},
      {"C:work.pub", "work"},  // drive-relative
      {"c:/keys/work.pub", "work"},
      {"\\\\host\\share\\work.pub", "work"},
      {"//host/share/keys/work.pub", "work"},
      {"\\\\host\\share", ""},  // nothing after the volume
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::labelFromPath(c.path), c.label) << c.path;
}

// The half hour is the tipping point: 99h30m gives 100h, one nanosecond less gives 99h. Negative
// values mirror this, so -1h30m gives -2h and -1h29m gives -1h.
TEST(RoundToHour, NearestHourHalvesAwayFromZero) {
  struct Case {
    util::Duration in;
    std::string out;
  };
  const Case cases[] = {
      {100h - 1s, "100h0m0s"},
      {99h + 30min, "100h0m0s"},
      {99h + 30min - 1ns, "99h0m0s"},
      {167h + 59min + 59s + 999ms, "168h0m0s"},
      {72h, "72h0m0s"},
      {30min, "1h0m0s"},
      {30min - 1ns, "0s"},
      {0ns, "0s"},
      {-30min + 1ns, "0s"},
      {-30min, "-1h0m0s"},
      {-(1h + 30min), "-2h0m0s"},
      {-(1h + 29min), "-1h0m0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::formatDuration(cli::roundToHour(c.in)), c.out) << c.in.count();
  }
  // Rounding up at the ends of the range saturates instead of wrapping.
  EXPECT_EQ(cli::roundToHour(util::Duration::max()), util::Duration::max());
  EXPECT_EQ(cli::roundToHour(util::Duration::min()), util::Duration::min());
}

// Length is counted in characters, not bytes: the two-byte é followed by fifteen letters makes
// sixteen characters in seventeen bytes.
TEST(ShortEntryHash, SixteenCharactersOrTheWholeShorterHash) {
  const std::string full = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(cli::shortEntryHash(full), "0123456789abcdef");
  EXPECT_EQ(cli::shortEntryHash("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(cli::shortEntryHash("abc"), "abc");
  EXPECT_EQ(cli::shortEntryHash(""), "");
  // Sixteen characters of a malformed hash, never half of one.
  EXPECT_EQ(cli::shortEntryHash("\xC3\xA9" + std::string(20, 'a')), "\xC3\xA9" + std::string(15, 'a'));
}

TEST(CarryOver, NextSequenceAndTheListsUnchangedOrAFirstKeyset) {
  // A bad timestamp is recorded as a failure and yields a default time, so an empty result is
  // never dereferenced. ASSERT_TRUE would not compile here, as it returns without a value.
  const auto at = [](const char* text) {
    auto t = util::parseRFC3339(text);
    EXPECT_TRUE(t) << text;
    return t ? *t : util::Time{};
  };
  keyset::Keyset current;
  current.Sequence = 41;
  keyset::Key expired;
  expired.PublicKey = "ssh-ed25519 AAAA";
  expired.Fingerprint = "SHA256:one";
  expired.Label = "old";
  expired.AddedAt = at("2020-01-01T00:00:00Z");
  expired.ExpiresAt = at("2020-02-01T00:00:00Z");
  // Copied from the first and then stripped of its expiry, so the list holds one key with an
  // expiry and one without.
  keyset::Key second = expired;
  second.Fingerprint = "SHA256:two";
  second.ExpiresAt.reset();
  current.Keys = {expired, second};
  keyset::PGPKey pgp;
  pgp.Fingerprint = std::string(40, 'A');
  pgp.Label = "mail";
  current.PGPKeys = {pgp};
  current.Revoked = {keyset::Revocation{"SHA256:gone", "lost", at("2021-01-01T00:00:00+02:00"), "stolen"},
                     keyset::Revocation{"SHA256:also", "", at("2021-01-02T00:00:00Z"), ""}};

  // Order and every member kept, expired entries included.
  const cli::CarriedOver next = cli::carryOver(current);
  EXPECT_EQ(next.Sequence, 42u);
  EXPECT_EQ(next.Keys, current.Keys);
  EXPECT_EQ(next.PGPKeys, current.PGPKeys);
  EXPECT_EQ(next.Revoked, current.Revoked);

  // With no current keyset the sequence starts at 1 and there is nothing to carry.
  const cli::CarriedOver first = cli::carryOver(std::nullopt);
  EXPECT_EQ(first.Sequence, 1u);
  EXPECT_TRUE(first.Keys.empty());
  EXPECT_TRUE(first.PGPKeys.empty());
  EXPECT_TRUE(first.Revoked.empty());
}

}  // namespace
