// The trust store: its file, merging observations, damaged files, the lock
// between writers, and checkpoint keys pinned by hand.

#include "trust/trust.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "util/utf16.h"

namespace {

// Dereferences the result unchecked, so it is meant for the valid time literals in these tests,
// not for text that may fail to parse.
util::Time at(const std::string& text) { return *util::parseRFC3339(text); }

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// Leaves the checkpoint fields at their defaults, which Merge takes as no verified checkpoint
// seen. Tests that need one set CheckpointKey and CheckpointSeq on the returned value.
trust::Observation observe(const std::string& handle, std::uint64_t seq, const std::string& hash,
                           const std::string& identity, const std::string& when) {
  trust::Observation o;
  o.Handle = handle;
  o.Sequence = seq;
  o.PayloadHash = hash;
  o.Identity = identity;
  o.At = at(when);
  return o;
}

trust::ServiceRecord sample() {
  trust::ServiceRecord r;
  r.Server = "https://keys.example.org";
  r.CheckpointKey = "SHA256:service";
  r.CheckpointKeySince = at("2026-12-01T10:00:00Z");
  r.CheckpointSeq = 41;
  // The two times differ on purpose: the first is when this identity was first seen, the second
  // when the current keyset was. Swapping them in the file would break the round trip.
  r.Users["alice"] = {7, kHashA, "SHA256:alice", at("2026-11-02T08:00:00Z"), at("2026-12-20T09:30:00Z")};
  // A handle is the user's text: it must come back as it was written.
  r.Users["b\"o\\b\xC3\xA9"] = {1, kHashB, "SHA256:bob", at("2026-12-20T09:30:00Z"), at("2026-12-20T09:30:00Z")};
  return r;
}

TEST(TrustFile, EncodeDecodeRoundTrip) {
  const trust::ServiceRecord r = sample();
  const std::string text = trust::Encode(r);
  EXPECT_EQ(text.back(), '\n');
  // The sequence is written as a bare number with one space after the colon; text in quotes would
  // not match.
  EXPECT_NE(text.find("\"checkpoint_seq\": 41"), std::string::npos) << text;
  auto back = trust::Decode(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);

  // No checkpoint seen yet, no users yet.
  trust::ServiceRecord bare;
  bare.Server = "http://127.0.0.1:8080";
  // A record without checkpoint fields has to decode. That differs from one with a key but no key
  // time, which the damaged cases below refuse.
  auto bareBack = trust::Decode(trust::Encode(bare));
  ASSERT_TRUE(bareBack) << bareBack.error().text();
  EXPECT_EQ(*bareBack, bare);

  // A time edited by hand with an offset or a fraction reads as the instant
  // in UTC to the second, as the file is written.
  auto edited = trust::Decode(
      R"({"server": "s", "users": {"alice": {"sequence": 1, "payload_hash": "aa", "identity": "SHA256:x", "identity_since": "2026-01-01T05:30:00.75+05:30", "seen": "2026-01-01T00:00:00Z"}}})");
  ASSERT_TRUE(edited) << edited.error().text();
  // 05:30:00.75 at +05:30 is 00:00:00.75 UTC, and dropping the fraction leaves midnight exactly.
  EXPECT_EQ(edited->Users["alice"].IdentitySince, at("2026-01-01T00:00:00Z"));
}

TEST(TrustFile, DamagedTextIsAnErrorNamingWhatIsWrong) {
  // The user fields without "sequence", so that the cases can leave it out or set it to -1 and
  // have nothing else wrong. Both get the same complaint, as the number must be whole and not
  // negative.
  const std::string user =
      R"("payload_hash": "aa", "identity": "SHA256:x", "identity_since": "2026-01-01T00:00:00Z", "seen": "2026-01-01T00:00:00Z")";
  // The checkpoint fields depend on one another: once "checkpoint_key" is present its time must be
  // there too, and the key itself may not be empty. Faults inside a user are reported with the
  // handle in front.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "not JSON"},
      {"{\"server\": \"s\", \"users\": {", "not JSON"},
      {"[]", "not a JSON object"},
      {"{\"users\": {}}", "\"server\" is not a string"},
      {"{\"server\": \"s\"}", "\"users\" is not an object"},
      {"{\"server\": \"s\", \"users\": {\"alice\": 3}}", "users[\"alice\"]: not an object"},
      {"{\"server\": \"s\", \"users\": {\"alice\": {" + user + "}}}",
       "users[\"alice\"]: \"sequence\" is not a whole number"},
      {"{\"server\": \"s\", \"users\": {\"alice\": {\"sequence\": -1, " + user + "}}}",
       "users[\"alice\"]: \"sequence\" is not a whole number"},
      {R"({"server": "s", "users": {"alice": {"sequence": 1, "payload_hash": "aa", "identity": "SHA256:x", "identity_since": "yesterday", "seen": "2026-01-01T00:00:00Z"}}})",
       "users[\"alice\"]: \"identity_since\" is not an RFC 3339 time"},
      {R"({"server": "s", "checkpoint_key": "SHA256:k", "checkpoint_seq": 3, "users": {}})",
       "\"checkpoint_key_since\" is not a string"},
      {R"({"server": "s", "checkpoint_key": "", "checkpoint_key_since": "2026-01-01T00:00:00Z", "checkpoint_seq": 3, "users": {}})",
       "\"checkpoint_key\" is empty"},
  };
  for (const auto& c : cases) {
    auto r = trust::Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    // Looks for a part of the message, so the wording around it, such as details from the JSON
    // parser, may vary without failing the test.
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.text << "\n" << r.error().text();
  }
}

// A higher sequence replaces the keyset, payload hash and seen time; an equal or lower one changes
// nothing, even when it arrives later. Sequence 3 at t0 and then 4 at t1 gives sequence 4 seen at
// t1, with the identity still dated t0 unless the identity changed as well.
TEST(TrustMerge, NeverMovesBackwards) {
  const std::string t0 = "2026-12-01T10:00:00Z", t1 = "2026-12-02T10:00:00Z", t2 = "2026-12-03T10:00:00Z";
  // The observations are merged in the order listed, which need not be the order of their times:
  // some cases play a slower process whose news arrives late.
  const struct {
    const char* name;
    std::vector<trust::Observation> seen;
    trust::UserRecord want;
  } cases[] = {
      {"first sight", {observe("alice", 3, kHashA, "SHA256:one", t0)}, {3, kHashA, "SHA256:one", at(t0), at(t0)}},
      {"newer keyset, same identity",
       {observe("alice", 3, kHashA, "SHA256:one", t0), observe("alice", 4, kHashB, "SHA256:one", t1)},
       {4, kHashB, "SHA256:one", at(t0), at(t1)}},
      {"same keyset again",
       {observe("alice", 3, kHashA, "SHA256:one", t0), observe("alice", 3, kHashA, "SHA256:one", t1)},
       {3, kHashA, "SHA256:one", at(t0), at(t0)}},
      {"a slower process that saw an older keyset",
       {observe("alice", 4, kHashB, "SHA256:one", t1), observe("alice", 3, kHashA, "SHA256:one", t2)},
       {4, kHashB, "SHA256:one", at(t1), at(t1)}},
      {"a slower process that saw the same keyset earlier",
       {observe("alice", 3, kHashA, "SHA256:one", t1), observe("alice", 3, kHashA, "SHA256:one", t0)},
       {3, kHashA, "SHA256:one", at(t1), at(t1)}},
      {"the same sequence with another payload keeps the first",
       {observe("alice", 3, kHashA, "SHA256:one", t0), observe("alice", 3, kHashB, "SHA256:one", t1)},
       {3, kHashA, "SHA256:one", at(t0), at(t0)}},
      {"a new identity starts its own first-seen time",
       {observe("alice", 3, kHashA, "SHA256:one", t0), observe("alice", 4, kHashB, "SHA256:two", t1)},
       {4, kHashB, "SHA256:two", at(t1), at(t1)}},
  };
  for (const auto& c : cases) {
    trust::ServiceRecord r;
    for (const auto& o : c.seen) trust::Merge(r, o);
    // Checked before the lookup below, because operator[] on the map would quietly add an empty
    // record for a missing handle.
    ASSERT_EQ(r.Users.count("alice"), 1u) << c.name;
    EXPECT_EQ(r.Users["alice"], c.want) << c.name;
    // These observations carry no checkpoint, so merging users must not fill in the service's key.
    EXPECT_TRUE(r.CheckpointKey.empty()) << c.name;
  }
}

TEST(TrustMerge, CheckpointKeyAndSequence) {
  trust::ServiceRecord r;
  auto o = observe("alice", 1, kHashA, "SHA256:one", "2026-12-01T10:00:00Z");
  o.CheckpointKey = "SHA256:service";
  o.CheckpointSeq = 10;
  // Merge returns whether the record changed, which tells a caller whether there is something to
  // write.
  EXPECT_TRUE(trust::Merge(r, o));
  // The same again, later: nothing to write.
  o.At = at("2026-12-01T11:00:00Z");
  // A later time on its own is not a change: key, sequence and keyset are the same, so the record
  // keeps its first times.
  EXPECT_FALSE(trust::Merge(r, o));
  EXPECT_EQ(r.CheckpointKey, "SHA256:service");
  EXPECT_EQ(r.CheckpointSeq, 10u);
  EXPECT_EQ(r.CheckpointKeySince, at("2026-12-01T10:00:00Z"));

  // An older checkpoint never lowers the sequence; the key's first sight stays.
  o.At = at("2026-12-02T10:00:00Z");
  // 8 is below the 10 already recorded, so the record stays as it is and the result is false.
  o.CheckpointSeq = 8;
  EXPECT_FALSE(trust::Merge(r, o));
  EXPECT_EQ(r.CheckpointSeq, 10u);
  EXPECT_EQ(r.CheckpointKeySince, at("2026-12-01T10:00:00Z"));

  // A key pinned by hand replaces the one seen, from its own first sight.
  o.CheckpointKey = "SHA256:rotated";
  o.CheckpointSeq = 12;
  trust::Merge(r, o);
  // With a different key the first-seen time restarts at this observation, 2 December, and no
  // longer says 1 December, which belonged to the old key.
  EXPECT_EQ(r.CheckpointKey, "SHA256:rotated");
  EXPECT_EQ(r.CheckpointSeq, 12u);
  EXPECT_EQ(r.CheckpointKeySince, at("2026-12-02T10:00:00Z"));

  // Without a verified checkpoint the service's part is left alone.
  trust::Merge(r, observe("bob", 1, kHashB, "SHA256:bob", "2026-12-03T10:00:00Z"));
  // Bob's observation has an empty checkpoint key. Were it merged as a value, it would wipe the
  // key and sequence recorded before.
  EXPECT_EQ(r.CheckpointKey, "SHA256:rotated");
  EXPECT_EQ(r.CheckpointSeq, 12u);
}

TEST(TrustStore, RecordsAndLoads) {
  testutil::TempDir tmp;
  // A subdirectory that does not exist yet, so that the test can tell loading, which must not
  // create it, from recording, which must.
  const std::string dir = tmp / "trust";
  const trust::Store store(dir, "https://keys.example.org");
  const trust::Store other(dir, "https://other.example.org");
  EXPECT_NE(store.Path(), other.Path());
  // The file name is the URL's hash: nothing a URL holds reaches it.
  EXPECT_EQ(platform::dirName(store.Path()), dir);
  // The directory, one separator, 32 hex digits and the five characters of ".json".
  EXPECT_EQ(store.Path().size(), dir.size() + 1 + 32 + 5) << store.Path();

  // A missing file is no error: it loads as a record with the server's name filled in and no
  // users. An empty file, by contrast, counts as damaged.
  auto empty = store.Load();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->Server, "https://keys.example.org");
  EXPECT_TRUE(empty->Users.empty());
  EXPECT_EQ(platform::lookUp(dir), platform::Existence::missing) << "loading creates nothing";

  ASSERT_TRUE(store.Record(observe("alice", 2, kHashA, "SHA256:one", "2026-12-01T10:00:00Z")));
  // The second call has to merge into what the first one wrote. If it wrote its own observation
  // alone, alice would be gone and the count below would be 1.
  ASSERT_TRUE(store.Record(observe("bob", 5, kHashB, "SHA256:two", "2026-12-01T11:00:00Z")));
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->Users.size(), 2u);
  EXPECT_EQ(loaded->Users["bob"].Sequence, 5u);
  // Both stores share the directory but not the file, so users recorded for one server must not
  // show up under the other.
  auto otherLoaded = other.Load();
  ASSERT_TRUE(otherLoaded);
  EXPECT_TRUE(otherLoaded->Users.empty());
}

// Stores already on disk are found by this name, so it never changes: the
// first 32 hex digits of the normalised URL's SHA-256, as sha256sum gives it.
TEST(TrustStore, FileNameIsTheURLsHash) {
  testutil::TempDir tmp;
  // The URL is normalised before hashing: with or without the final slash it leads to the same
  // file, so a user who types it either way keeps one record.
  for (const std::string url : {"https://keys.example.org", "https://keys.example.org/"}) {
    EXPECT_EQ(trust::Store(tmp.path(), url).Path(),
              platform::joinPath(tmp.path(), "004b8925a1c3fac5e0b756e55c24c352.json"))
        << url;
  }
}

TEST(TrustStore, DamagedFileIsReportedAndLeftAsItIs) {
  testutil::TempDir tmp;
  const std::string dir = tmp / "trust";
  const trust::Store store(dir, "https://keys.example.org");
  ASSERT_TRUE(store.Record(observe("alice", 2, kHashA, "SHA256:one", "2026-12-01T10:00:00Z")));
  // Real file contents, taken after a successful write, so that the first damaged version is a
  // true half of a valid file.
  const std::string good = *platform::readFile(store.Path());

  // Half a file, four zero bytes and an empty file. The length 4 has to be given, as a string made
  // from the literal alone would end at its first zero byte and repeat the empty case.
  for (const std::string& damaged : {good.substr(0, good.size() / 2), std::string("\0\0\0\0", 4), std::string()}) {
    ASSERT_TRUE(platform::writeFile(store.Path(), damaged, 0600));
    auto loaded = store.Load();
    ASSERT_FALSE(loaded);
    const std::string text = loaded.error().text();
    EXPECT_NE(text.find("trust store " + store.Path() + " is damaged: "), std::string::npos) << text;
    EXPECT_NE(text.find("move it away to start afresh"), std::string::npos) << text;
    // A write refuses as well, and leaves the bytes.
    EXPECT_FALSE(store.Record(observe("alice", 3, kHashB, "SHA256:one", "2026-12-02T10:00:00Z")));
    // The bytes are compared after the refused write, so a Record that emptied or replaced the
    // file before noticing the damage would fail here.
    EXPECT_EQ(*platform::readFile(store.Path()), damaged);
  }

  // Another service's file under this one's name.
  trust::ServiceRecord foreign;
  // The file decodes without error, so the refusal rests on comparing the server named inside with
  // the one the store was opened for.
  foreign.Server = "https://evil.example.org";
  ASSERT_TRUE(platform::writeFile(store.Path(), trust::Encode(foreign), 0600));
  auto loaded = store.Load();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().text().find("is for \"https://evil.example.org\""), std::string::npos)
      << loaded.error().text();
}

// Writers in threads of one process lock each other out as processes do:
// every observation survives.
TEST(TrustStore, ConcurrentWritersLoseNothing) {
  testutil::TempDir tmp;
  const trust::Store store(tmp / "trust", "https://keys.example.org");
  // Eight threads with 25 observations each make 200 users in the end.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  // One counter per thread, sized before the threads start. Each thread touches its own element,
  // so the counters need no lock.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference and outlives them, as they are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The handles are unique, from user0-0 to user7-24, so an update lost between two writers
        // shows up as a missing user instead of being hidden by another write.
        if (!store.Record(observe(fmt::format("user{}-{}", t, i), 1, kHashA, "SHA256:x", "2026-12-01T10:00:00Z"))) {
          ++failures[t];
        }
      }
    });
  }
  // The joins must come before the counters and the file are read, or the checks would race with
  // threads still writing.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->Users.size(), std::size_t{kThreads * kEach});
}

TEST(TrustServiceKeys, FileLayoutAndErrors) {
  testutil::TempDir tmp;
  const std::string path = tmp / "service-keys";
  // No file means no pinned keys, which is a normal state and not an error.
  auto none = trust::LoadServiceKeys(path);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  const std::string key1 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBzh09+6UVvPmWjCXJ7hJH8Dxu3RyWRTfrGvAQ9zwGfV";
  const std::string key2 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDE7y3bKFm29T4xZP9RRVUBWmtNMv4Ly4P6ldZFwQSCf old";
  // The comment line and the blank line are skipped. Both keys name the same server, so they are
  // gathered under one entry: a map of size 1 holding 2 keys, as during a change from an old key
  // to a new one.
  ASSERT_TRUE(platform::writeFile(
      path, "# checkpoint keys\n\nhttps://keys.example.org " + key1 + "\nhttps://keys.example.org " + key2 + "\n",
      0600));
  auto keys = trust::LoadServiceKeys(path);
  ASSERT_TRUE(keys) << keys.error().text();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at("https://keys.example.org").size(), 2u);

  // The first line is valid and the second lacks its key. One bad line fails the whole load, and
  // the error counts lines from 1.
  ASSERT_TRUE(platform::writeFile(path, "https://keys.example.org " + key1 + "\nhttps://x.example.org\n", 0600));
  auto bad = trust::LoadServiceKeys(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "service keys " + path + " line 2: expected '<server URL> <key>'");
}

// A hand-edited file as Windows editors save it: Notepad's UTF-8 byte-order
// mark loads as the file without it; UTF-16 is refused by name.
TEST(TrustServiceKeys, EditorEncodings) {
  using testutil::Endian;
  testutil::TempDir tmp;
  const std::string path = tmp / "service-keys";
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBzh09+6UVvPmWjCXJ7hJH8Dxu3RyWRTfrGvAQ9zwGfV";
  // The final slash and the CR LF ending are there on purpose: the server must load without the
  // slash, and the carriage return must not spoil the key.
  const std::string plain = "https://keys.example.org/ " + key + "\r\n";
  const std::string mark(testutil::kUTF8Mark);
  const std::string refused = "service keys " + path + " is UTF-16; save it as UTF-8";
  // A mark is dropped at the very start of the file alone. After a comment line it stays in front
  // of the URL and becomes part of the server's name, while the final slash is still removed. The
  // UTF-16 cases must both give the same message, whatever their byte order.
  const struct {
    const char* name;
    std::string bytes;
    std::string server;  // the one server pinned, when the file loads
    std::string error;
  } cases[] = {
      {"plain", plain, "https://keys.example.org", ""},
      {"UTF-8 mark", mark + plain, "https://keys.example.org", ""},
      // Elsewhere a mark is part of the text, as it always was.
      {"UTF-8 mark in the middle", "# c\n" + mark + plain, mark + "https://keys.example.org", ""},
      {"UTF-16LE", testutil::utf16(plain, Endian::little), "", refused},
      {"UTF-16BE", testutil::utf16(plain, Endian::big), "", refused},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::writeFile(path, c.bytes, 0600));
    auto keys = trust::LoadServiceKeys(path);
    if (!c.error.empty()) {
      // "loaded" stands in for the error text when the file is accepted after all, so the mismatch
      // is printed without calling error() on a good result.
      EXPECT_EQ(keys ? "loaded" : keys.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(keys) << c.name << ": " << keys.error().text();
    // Has to hold before begin() is dereferenced, which is undefined on an empty map.
    ASSERT_EQ(keys->size(), 1u) << c.name;
    EXPECT_EQ(keys->begin()->first, c.server) << c.name;
    EXPECT_EQ(keys->begin()->second.size(), 1u) << c.name;
  }
}

}  // namespace
