// Log entry hashes, payload hashes and checkpoints; checkpoint signatures made
// by ssh-keygen are in translog_linux_test.cpp.

#include "translog/translog.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "keyset/test_support.h"

namespace {

using keyset_test::at;

// Digests computed with Python's hashlib over the texts spelled out here.
TEST(TranslogHash, PayloadHash) {
  // An empty payload is hashed like other input and gives a full digest, not an error or an empty
  // string.
  EXPECT_EQ(translog::HashPayload(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(translog::HashPayload("{\"a\":1}"), "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
}

// The digest covers a version line, then sequence, previous hash, handle, payload hash and time,
// each ended by a line feed. Changing that order or the time format would change the expected
// digests here.
TEST(TranslogHash, EntryHash) {
  const std::string prev(64, 'a');
  const std::string payload(64, 'b');
  const auto entry = [&](std::uint64_t seq, const char* time) {
    translog::Entry e;
    e.Seq = seq;
    e.Handle = "alice";
    e.PrevHash = prev;
    e.KeysetHash = payload;
    e.Time = at(time);
    // The stored hash must not feed into the computed one: this text is set on the entry, and the
    // digests below are of a text without it.
    e.EntryHash = "ignored";
    return e;
  };
  // "vellum-log/v1\n42\n" + prev + "\nalice\n" + payload + "\n2025-01-31T09:30:00Z\n"
  const std::string h42 = "bd32c7d210f20e2a363a786a0f46b9ea58eae5f73fe96c9836bbc698a6a5fbb3";
  // The h42 rows are one instant to the second: 10:30 at +01:00 and 04:00:00.5 at -05:30 both come
  // to 09:30 UTC, the latter once its half second is dropped. The last row is the largest 64-bit
  // sequence, which must be written as an unsigned number.
  const struct {
    std::uint64_t seq;
    const char* time;
    std::string want;
  } cases[] = {
      {42, "2025-01-31T09:30:00Z", h42},
      {42, "2025-01-31T09:30:00.999999999Z", h42},  // fraction dropped, not rounded
      {42, "2025-01-31T10:30:00+01:00", h42},
      {42, "2025-01-31T04:00:00.5-05:30", h42},
      {0, "2025-01-31T09:30:00Z", "9e562c7741f2e3a9d54ccab7327154939a8418f58c41e46844e0cbde09af2e53"},
      {18446744073709551615u, "2025-01-31T09:30:00Z",
       "c65324611dde464be2b2e9db987cb300ec1e9b58742627a7c6571aa0ed4548d8"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry(c.seq, c.time).ComputeHash(), c.want) << c.seq << " " << c.time;

  translog::Entry swapped = entry(42, "2025-01-31T09:30:00Z");
  // Both hashes are 64 characters long, so the swap leaves the length of the hashed text alone and
  // changes just which value stands in which place.
  std::swap(swapped.PrevHash, swapped.KeysetHash);
  EXPECT_NE(swapped.ComputeHash(), h42);
}

// The time line is the UTC time as formatRFC3339Seconds writes it, also where
// that takes other than four digits for the year.
TEST(TranslogHash, EntryHashAtTheEndsOfTheCalendar) {
  const std::string prev(64, 'a');
  const std::string payload(64, 'b');
  // An offset can carry the UTC date out of the four-digit years. 00:30 at +01:00 on the first day
  // of year 0 is 23:30 the day before, in year -1, written "-001"; 23:59:59 at -01:00 on the last
  // day of 9999 is 00:59:59 in year 10000.
  const struct {
    const char* time;
    const char* line;
  } cases[] = {
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},     {"0000-01-01T00:30:00+01:00", "-001-12-31T23:30:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},     {"9999-12-31T23:59:59-01:00", "10000-01-01T00:59:59Z"},
      {"2024-02-29T23:59:59.999Z", "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    translog::Entry e;
    e.Seq = 7;
    e.Handle = "bob";
    e.PrevHash = prev;
    e.KeysetHash = payload;
    e.Time = at(c.time);
    // The text is put together by hand and hashed with HashPayload, so a mismatch points to how
    // ComputeHash lays out its lines, as long as the PayloadHash test passes.
    const std::string text = "vellum-log/v1\n7\n" + prev + "\nbob\n" + payload + "\n" + c.line + "\n";
    EXPECT_EQ(e.ComputeHash(), translog::HashPayload(text)) << c.time;
  }
}

// A user's log of n entries, newest first, each with its own right hash.
std::vector<translog::Entry> validLog(std::size_t n) {
  std::vector<translog::Entry> entries(n);
  for (std::size_t i = 0; i < n; ++i) {
    translog::Entry& e = entries[i];
    // Sequences count down to 1: a log of 5 holds 5, 4, 3, 2, 1. The size_t arithmetic cannot
    // wrap, because i stays below n.
    e.Seq = n - i;
    e.Handle = "alice";
    // The previous hash is the same filler in each entry, so these entries do not form a linked
    // chain. FirstFailingHash accepts them all the same: it compares an entry with its own hash,
    // not with its neighbour.
    e.PrevHash = std::string(64, 'a');
    e.KeysetHash = std::string(64, 'b');
    e.Time = at("2025-01-31T09:30:00Z").add(std::chrono::seconds(static_cast<std::int64_t>(i)));
    // This has to come last, since the hash covers the fields set above; changing one of them
    // afterwards makes the entry fail.
    e.EntryHash = e.ComputeHash();
  }
  return entries;
}

// Long lists are checked side by side; the failure named is still the first
// in list order.
TEST(TranslogHash, FirstFailingHash) {
  // The spoilt indexes are deliberately out of order in some rows: with 9000, 4097 and 6000 spoilt
  // the answer must be 4097, whichever failure is found first. An empty optional means that no
  // entry fails.
  const struct {
    std::size_t size;
    std::vector<std::size_t> spoilt;
    std::optional<std::size_t> want;
  } cases[] = {
      {0, {}, std::nullopt}, {1, {}, std::nullopt},     {1, {0}, 0},           {5, {4}, 4},
      {5, {3, 1}, 1},        {10000, {}, std::nullopt}, {10000, {9999}, 9999}, {10000, {9000, 4097, 6000}, 4097},
      {10000, {0, 5000}, 0},
  };
  for (const auto& c : cases) {
    auto entries = validLog(c.size);
    // Flipping the lowest bit always yields a different character, so the stored hash is sure to
    // be wrong while its length stays 64. The flat list's test spoils the last character instead,
    // so a comparison that skipped either end would be caught.
    for (std::size_t i : c.spoilt) entries[i].EntryHash[0] ^= 1;
    EXPECT_EQ(translog::FirstFailingHash(entries), c.want) << c.size << " entries";
  }
}

// The flat list holds what the records held, in one block of its own that
// its copies share, and checks hashes as the records do.
TEST(TranslogLog, HoldsTheEntriesFlat) {
  std::vector<translog::Entry> entries(3);
  entries[0] = {9, "alice", std::string(64, 'b'), std::string(64, 'a'), at("2025-01-31T10:30:00.5+01:00"), ""};
  // Computed once the other fields are in place, so entry 0 passes and the first failure further
  // down has to be a later one.
  entries[0].EntryHash = entries[0].ComputeHash();
  entries[1] = {4, "", "", "", util::Time(), "e"};  // empty texts and the zero time
  // A 300-character handle checks that long texts survive the flat layout. The stored hash is
  // wrong here too, but entry 1 comes before it in the list and is the one to be named.
  entries[2] = {0, std::string(300, 'h'), "k", "p", at("2025-01-31T09:30:00Z"), std::string(64, 'f')};

  // Declared outside the block so that it is still there when `log` is destroyed; an optional lets
  // it start without a list.
  std::optional<translog::Log> copy;
  {
    const translog::Log log(entries);
    copy = log;
  }  // the copy outlives the list it was made from, and its texts with it
  // An assertion that stops the test, because the loop below indexes the copy by the size of the
  // original vector.
  ASSERT_EQ(copy->size(), entries.size());
  EXPECT_EQ(copy->Entries(), entries);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const translog::EntryView& v = (*copy)[i];
    EXPECT_EQ(v.ToEntry(), entries[i]) << i;
    EXPECT_EQ(v.ComputeHash(), entries[i].ComputeHash()) << i;
  }
  // Entry 0 carries its right hash and entry 1 has "e" in place of one, so the answer is index 1,
  // not 2.
  EXPECT_EQ(translog::FirstFailingHash(*copy), 1u);
  // A default-made list and one made from an empty vector must both count as empty, with nothing
  // to read.
  EXPECT_TRUE(translog::Log().empty());
  EXPECT_TRUE(translog::Log(std::vector<translog::Entry>{}).Entries().empty());
}

// Long lists are hashed in pieces side by side: a failure at either edge of a
// piece, or in the last piece cut short, is found, and the first one named.
TEST(TranslogLog, FirstFailingHash) {
  // The sizes sit around multiples of 256. Index 255 is the last of a first run of 256, index 256
  // stands alone after it, and in a list of 513 index 512 is the single leftover; with 300 spoilt
  // as well, 300 must win.
  const struct {
    std::size_t size;
    std::vector<std::size_t> spoilt;
    std::optional<std::size_t> want;
  } cases[] = {
      {0, {}, std::nullopt},     {1, {0}, 0},           {255, {254}, 254},
      {256, {255}, 255},         {257, {256}, 256},     {513, {512, 300}, 300},
      {10000, {}, std::nullopt}, {10000, {9999}, 9999}, {10000, {9000, 4097, 6000}, 4097},
      {10000, {0, 5000}, 0},
  };
  for (const auto& c : cases) {
    auto entries = validLog(c.size);
    // This spoils the last of the 64 characters, so a comparison that stopped early would miss it.
    for (std::size_t i : c.spoilt) entries[i].EntryHash[63] ^= 1;
    // The flat list and the plain vector are given the same entries and must agree, as the two
    // overloads are separate ways to ask the same question.
    EXPECT_EQ(translog::FirstFailingHash(translog::Log(entries)), c.want) << c.size << " entries";
    EXPECT_EQ(translog::FirstFailingHash(entries), c.want) << c.size << " entries";
  }
  // A hash in capitals, or with anything after it, is not the entry's.
  auto entries = validLog(2);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char may hold. Entry 0 keeps its lower-case hash, so index 1 is the
  // one reported.
  for (char& ch : entries[1].EntryHash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(translog::FirstFailingHash(translog::Log(entries)), 1u);
  entries = validLog(2);
  // The first 64 characters still match, so the length has to be compared as well for this entry
  // to fail.
  entries[0].EntryHash += "\n";
  EXPECT_EQ(translog::FirstFailingHash(translog::Log(entries)), 0u);
}

// Builds the expected record of a case. An empty time text gives the zero time without going
// through the parser; the pointers must not be null, as time[0] is read and the others are copied
// into strings.
translog::Checkpoint checkpoint(const char* origin, std::uint64_t seq, const char* hash, const char* time) {
  translog::Checkpoint cp;
  cp.Origin = origin;
  cp.Seq = seq;
  cp.Hash = hash;
  cp.Time = time[0] ? at(time) : util::Time();
  return cp;
}

TEST(TranslogCheckpoint, Parse) {
  const std::string h(64, 'c');
  const translog::Checkpoint full = checkpoint("log.example", 12, h.c_str(), "2025-01-31T09:30:00Z");
  const std::string body =
      "vellum-checkpoint/v1\norigin: log.example\nseq: 12\nhash: " + h + "\ntime: 2025-01-31T09:30:00Z\n";
  // Line breaks are counted before fields are read. A blank line added between fields makes six
  // lines and is malformed as a whole, while one standing in for a field keeps the count at five
  // and is reported as the bad line "". Blank space around the whole body does not count.
  const struct {
    const char* name;
    // A field splits at its first colon and space, so "origin: a: b " has the value "a: b " with
    // its trailing space. The same strictness makes "seq: 1 " an error. A repeated key takes the
    // last value, and a key left out stays empty, as the case with seq twice shows.
    std::string body;
    std::string want;  // error text; empty: parses to `record`
    // Left at its default in the failing cases, where it is not compared.
    translog::Checkpoint record;
  } cases[] = {
      {"plain", body, "", full},
      {"without final line feed", body.substr(0, body.size() - 1), "", full},
      {"blank lines around", "\n\n \t" + body + "\n\n  \n", "", full},
      {"fields in another order",
       "vellum-checkpoint/v1\ntime: 2025-01-31T09:30:00Z\nhash: " + h + "\nseq: 12\norigin: log.example", "", full},
      {"seq twice, no hash", "vellum-checkpoint/v1\nseq: 1\norigin: o\nseq: 2\ntime: 2025-01-31T09:30:00Z", "",
       checkpoint("o", 2, "", "2025-01-31T09:30:00Z")},
      {"fractional time and offset",
       "vellum-checkpoint/v1\norigin: o\nseq: 0\nhash: x\ntime: 2025-01-31T10:30:00.25+01:00", "",
       checkpoint("o", 0, "x", "2025-01-31T10:30:00.25+01:00")},
      {"value keeps its trailing space and colons",
       "vellum-checkpoint/v1\norigin: a: b \nseq: 1\nhash: h\ntime: 2025-01-31T09:30:00Z", "",
       checkpoint("a: b ", 1, "h", "2025-01-31T09:30:00Z")},
      {"empty value", "vellum-checkpoint/v1\norigin: \nseq: 1\nhash: h\ntime: 2025-01-31T09:30:00Z", "",
       checkpoint("", 1, "h", "2025-01-31T09:30:00Z")},
      {"seq max", "vellum-checkpoint/v1\norigin: o\nseq: 18446744073709551615\nhash: h\ntime: 2025-01-31T09:30:00Z", "",
       checkpoint("o", 18446744073709551615u, "h", "2025-01-31T09:30:00Z")},
      // Line structure.
      {"four lines", "vellum-checkpoint/v1\norigin: o\nseq: 1\nhash: h", "translog: malformed checkpoint", {}},
      {"six lines", body + "origin: again", "translog: malformed checkpoint", {}},
      {"blank line between fields",
       "vellum-checkpoint/v1\norigin: o\n\nseq: 1\nhash: h\ntime: 2025-01-31T09:30:00Z",
       "translog: malformed checkpoint",
       {}},
      {"blank line instead of a field",
       "vellum-checkpoint/v1\norigin: o\n\nseq: 1\nhash: h",
       "translog: malformed checkpoint line \"\"",
       {}},
      {"wrong format line",
       "vellum-checkpoint/v2\norigin: o\nseq: 1\nhash: h\ntime: 2025-01-31T09:30:00Z",
       "translog: malformed checkpoint",
       {}},
      {"CR LF line ends",
       "vellum-checkpoint/v1\r\norigin: o\r\nseq: 1\r\nhash: h\r\ntime: 2025-01-31T09:30:00Z\r\n",
       "translog: malformed checkpoint",
       {}},
      {"empty body", "", "translog: malformed checkpoint", {}},
      // Field lines.
      {"no colon and blank",
       "vellum-checkpoint/v1\norigin:o\nseq: 1\nhash: h\ntime: 2025-01-31T09:30:00Z",
       "translog: malformed checkpoint line \"origin:o\"",
       {}},
      {"tab in the separator",
       "vellum-checkpoint/v1\norigin:\to\nseq: 1\nhash: h\ntime: 2025-01-31T09:30:00Z",
       "translog: malformed checkpoint line \"origin:\\to\"",
       {}},
      {"space before the colon",
       "vellum-checkpoint/v1\norigin : o\nseq: 1\nhash: h\ntime: 2025-01-31T09:30:00Z",
       "translog: unknown checkpoint field \"origin \"",
       {}},
      {"upper-case key",
       "vellum-checkpoint/v1\nOrigin: o\nseq: 1\nhash: h\ntime: 2025-01-31T09:30:00Z",
       "translog: unknown checkpoint field \"Origin\"",
       {}},
      {"unknown field before a bad seq",
       "vellum-checkpoint/v1\nsize: 3\nseq: x\nhash: h\ntime: 2025-01-31T09:30:00Z",
       "translog: unknown checkpoint field \"size\"",
       {}},
      {"seq with sign",
       "vellum-checkpoint/v1\norigin: o\nseq: +1\nhash: h\ntime: 2025-01-31T09:30:00Z",
       "translog: bad seq: parsing \"+1\": not a decimal unsigned 64-bit integer",
       {}},
      {"seq negative",
       "vellum-checkpoint/v1\norigin: o\nseq: -1\nhash: h\ntime: 2025-01-31T09:30:00Z",
       "translog: bad seq: parsing \"-1\": not a decimal unsigned 64-bit integer",
       {}},
      {"seq exponent",
       "vellum-checkpoint/v1\norigin: o\nseq: 1e3\nhash: h\ntime: 2025-01-31T09:30:00Z",
       "translog: bad seq: parsing \"1e3\": not a decimal unsigned 64-bit integer",
       {}},
      {"seq fraction",
       "vellum-checkpoint/v1\norigin: o\nseq: 1.0\nhash: h\ntime: 2025-01-31T09:30:00Z",
       "translog: bad seq: parsing \"1.0\": not a decimal unsigned 64-bit integer",
       {}},
      {"seq trailing space",
       "vellum-checkpoint/v1\norigin: o\nseq: 1 \nhash: h\ntime: 2025-01-31T09:30:00Z",
       "translog: bad seq: parsing \"1 \": not a decimal unsigned 64-bit integer",
       {}},
      {"seq overflow",
       "vellum-checkpoint/v1\norigin: o\nseq: 18446744073709551616\nhash: h\ntime: 2025-01-31T09:30:00Z",
       "translog: bad seq: parsing \"18446744073709551616\": not a decimal unsigned 64-bit integer",
       {}},
      {"time without zone",
       "vellum-checkpoint/v1\norigin: o\nseq: 1\nhash: h\ntime: 2025-01-31T09:30:00",
       "translog: bad time: " + util::parseRFC3339("2025-01-31T09:30:00").error().text(),
       {}},
  };
  for (const auto& c : cases) {
    auto cp = translog::ParseCheckpoint(c.body);
    EXPECT_EQ(cp ? "" : cp.error().text(), c.want) << c.name;
    // A body that parses although an error was wanted has already been reported by the line above;
    // comparing it with the default record would just add noise.
    if (cp && c.want.empty()) {
      EXPECT_EQ(*cp, c.record) << c.name;
    }
  }
}

// Marshal and ParseCheckpoint must undo each other at the edges too: empty texts with the zero
// time, an origin holding a separator and a trailing space, the largest sequence, and a time with
// a single nanosecond.
TEST(TranslogCheckpoint, MarshalReadsBack) {
  const translog::Checkpoint cases[] = {
      checkpoint("log.example", 12, "abc", "2025-01-31T09:30:00Z"),
      checkpoint("", 0, "", ""),
      checkpoint("o: p ", 18446744073709551615u, "h", "2025-01-31T10:30:00.000000001+01:00"),
  };
  for (const auto& c : cases) {
    auto back = translog::ParseCheckpoint(c.Marshal());
    // The message is evaluated on failure alone, so error() is not called on a checkpoint that
    // parsed. Stopping here also guards the dereference below.
    ASSERT_TRUE(back.has_value()) << c.Marshal() << ": " << back.error().text();
    EXPECT_EQ(*back, c);
  }
  // Pins the exact text. Reading back would still succeed if writer and parser changed together,
  // but signatures are made over these bytes.
  EXPECT_EQ(cases[0].Marshal(),
            "vellum-checkpoint/v1\norigin: log.example\nseq: 12\nhash: abc\ntime: 2025-01-31T09:30:00Z\n");
}

}  // namespace
