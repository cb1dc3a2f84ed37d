// The memory the program hands verify::Run: the trust store in the cache
// directory and one handle's cached keyset together, and the deadline its
// lock waits come out of. Real store files, keysets signed with the stored
// test identity key (made by ssh-keygen, tests/data/keyset).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "authkeys/cache.h"
#include "authkeys/deadline.h"
#include "authkeys/memory.h"
#include "authkeys/safe_dir.h"
#include "keyset/keyset.h"
#include "keyset/test_support.h"
#include "translog/translog.h"
#include "trust/trust.h"

namespace {

using namespace std::chrono_literals;
using authkeys::CachedKeyset;
using authkeys::CachedRecord;
using authkeys::Deadline;
using authkeys::HandleMemory;
using authkeys::Standing;
using authkeys_test::SafeDir;

// The server that the stores are opened for and that the cached keysets carry. One test adds a
// slash at the end, to check that both spellings lead to the same record.
const std::string kServer = "https://keys.example.org";

// The handle, sequence and label are set before signing, so the signature covers them. Each result
// is signed by the same stored identity key: keysets for two handles differ in their payload, not
// in who signed them.
keyset::Signed signedKeyset(const std::string& handle, std::uint64_t sequence, const std::string& label = "laptop") {
  keyset::Keyset ks = keyset_test::validKeyset();
  ks.Handle = handle;
  ks.Sequence = sequence;
  ks.Keys[0].Label = label;
  auto signer = keyset_test::loadSigner(keyset_test::dataPath("identity_ed25519"));
  auto s = keyset::Sign(ks, *signer);
  // EXPECT, because the ASSERT macros return without a value and cannot be used in a function that
  // returns one. After a failure the caller goes on with an empty Signed.
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return s.value_or(keyset::Signed{});
}

// Seen and IdentitySince get the same time, as for an identity key first met with this keyset. A
// case that needs them apart sets IdentitySince afterwards.
trust::UserRecord record(std::uint64_t sequence, const std::string& payloadHash, const util::Time& seen,
                         const std::string& identity = keyset_test::kIdentityFP) {
  return trust::UserRecord{sequence, payloadHash, identity, seen, seen};
}

// A clock that moves only when told.
struct FakeClock {
  util::Duration now{};
  Deadline::Clock clock() {
    // The function reads the member through this pointer, so the FakeClock must stay in place for
    // as long as a Deadline uses it; a copy of the clock would not move it.
    return [this] { return now; };
  }
};

TEST(CachedRecord, IsWhatTheStoreWouldHaveRecordedOfAKeysetSignedForItsHandle) {
  const util::Time verifiedAt = keyset_test::at("2026-03-07T09:05:00Z");
  const keyset::Signed alice = signedKeyset("alice", 4);
  // Expired long ago: the floor it sets does not expire with it.
  auto got = CachedRecord(CachedKeyset{kServer, "alice", alice, verifiedAt}, "alice");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The time of verification becomes both the seen time and the start of the identity key, and the
  // hash is taken over the payload as signed.
  EXPECT_EQ(*got, record(4, translog::HashPayload(alice.Payload), verifiedAt));

  keyset::Signed tampered = alice;
  // One letter changes case: the length and the structure stay as they were, so the signature is
  // what no longer fits.
  tampered.Payload[tampered.Payload.find("laptop")] = 'L';
  // Both rows label the cached entry "alice". Bob's keyset is therefore refused for the handle
  // inside its signed payload, although its signature verifies and its label matches.
  const struct {
    const char* name;
    CachedKeyset cached;
    std::string error;
  } refused[] = {
      {"bob's keyset, signed by the same identity key",
       {kServer, "alice", signedKeyset("bob", 9), verifiedAt},
       "keyset is signed for handle \"bob\", not for \"alice\""},
      {"a payload changed after signing",
       {kServer, "alice", tampered, verifiedAt},
       "sshsig: signature does not verify"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = CachedRecord(c.cached, "alice");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Gives each test its own trust directory, and a two-second deadline on a clock that these tests
// leave at zero, so no time runs out by itself.
class Memory : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = dir.unusable(); !why.empty()) GTEST_SKIP() << "the build tree is unsafe: " << why;
  }
  std::string trustDir() const { return dir.file("trust"); }
  // A new Store for each call, so a check reads what is on disk and not what the HandleMemory
  // under test holds.
  trust::Store store() const { return trust::Store(trustDir(), kServer); }
  // An Observation carries one time, so IdentitySince of the given record is not passed on. That
  // is enough here because the records handed in have both times equal.
  void remember(const trust::UserRecord& r) const {
    trust::Observation seen;
    seen.Handle = "alice";
    seen.Sequence = r.Sequence;
    seen.PayloadHash = r.PayloadHash;
    seen.Identity = r.Identity;
    seen.At = r.Seen;
    ASSERT_TRUE(store().Record(seen).has_value());
  }

  SafeDir dir;
  // Must be declared before the deadline: members are initialised in this order, and the
  // deadline's initialiser reads the clock and keeps a function bound to it.
  FakeClock clock;
  Deadline deadline{clock.now, 2s, clock.clock()};
};

TEST_F(Memory, RaisesTheStoresRecordToANewerCachedKeysetAndNeverLowersIt) {
  const util::Time storedAt = keyset_test::at("2026-03-01T08:00:00Z");
  const util::Time cachedAt = keyset_test::at("2026-03-07T09:05:00Z");
  const trust::UserRecord cached = record(2, "c2", cachedAt);
  const trust::UserRecord otherIdentity = record(1, "s1", storedAt, "SHA256:other");
  // With the same identity key, the raise takes all from the cached keyset except the start of
  // that key, which stays at the earlier stored time. With another identity key the start is the
  // cached time.
  trust::UserRecord raisedKeepingSince = cached;
  raisedKeepingSince.IdentitySince = storedAt;
  // The cached keyset has sequence 2. A stored 1 is raised to it (ahead) and a stored 3 stands
  // (behind). At a stored 2 the hashes decide: "c2" agrees and "s2" conflicts, and in both cases
  // the store's record is loaded, with its own earlier time.
  const struct {
    const char* name;
    std::optional<trust::UserRecord> stored;  // none: nothing stored for alice
    Standing standing;
    trust::UserRecord loaded;  // alice's record as Run sees it
  } cases[] = {
      {"nothing stored", std::nullopt, Standing::ahead, cached},
      {"an older keyset stored", record(1, "s1", storedAt), Standing::ahead, raisedKeepingSince},
      {"an older keyset of another identity key", otherIdentity, Standing::ahead, cached},
      {"the cached keyset stored", record(2, "c2", storedAt), Standing::agrees, record(2, "c2", storedAt)},
      {"another keyset under its sequence", record(2, "s2", storedAt), Standing::conflicting,
       record(2, "s2", storedAt)},
      {"a newer keyset stored", record(3, "s3", storedAt), Standing::behind, record(3, "s3", storedAt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a store; a record left by the case before would take part in the
    // comparison.
    std::filesystem::remove_all(trustDir());
    if (c.stored) remember(*c.stored);
    // The slash at the end must not lead to another store: the record was written under the name
    // without it, and the loaded Server is expected without it.
    HandleMemory memory(trustDir(), kServer + "/", "alice", cached, deadline);
    EXPECT_EQ(memory.standing(), c.standing);
    EXPECT_FALSE(memory.storeError().has_value());
    auto loaded = memory.Load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->Server, kServer);
    ASSERT_TRUE(loaded->Users.contains("alice"));
    EXPECT_EQ(loaded->Users.at("alice"), c.loaded);
    // The store itself is not touched by a load.
    auto stored = store().Load();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Users.contains("alice"), c.stored.has_value());
  }

  // Without a cached keyset it is the store's record as it is.
  std::filesystem::remove_all(trustDir());
  remember(record(3, "s3", storedAt));
  HandleMemory memory(trustDir(), kServer, "alice", std::nullopt, deadline);
  EXPECT_EQ(memory.standing(), Standing::noCache);
  auto loaded = memory.Load();
  ASSERT_TRUE(loaded.has_value());
  // The whole record is compared, so without a cached keyset nothing may be added or changed on
  // the way.
  EXPECT_EQ(*loaded, *store().Load());
}

TEST_F(Memory, AStoreThatCannotBeReadLeavesTheCachedFloorAndTakesNothing) {
  // Recording first creates the store file, which is then overwritten with JSON that has a number
  // where the server's name belongs.
  remember(record(1, "s1", keyset_test::at("2026-03-01T08:00:00Z")));
  const std::string path = store().Path();
  keyset_test::writeText(path, "{\"server\": 7}\n");
  // The reason is taken from the store itself, so this test holds whatever wording the parser
  // uses.
  const std::string why = store().Load().error().text();
  const trust::UserRecord cached = record(2, "c2", keyset_test::at("2026-03-07T09:05:00Z"));

  HandleMemory memory(trustDir(), kServer, "alice", cached, deadline);
  EXPECT_EQ(memory.standing(), Standing::unchecked);
  ASSERT_TRUE(memory.storeError().has_value());
  EXPECT_EQ(memory.storeError()->text(), why);
  EXPECT_EQ(memory.stored(), nullptr);
  auto loaded = memory.Load();
  ASSERT_TRUE(loaded.has_value());
  // With the store unreadable, what Load gives is built from the cached record alone: sequence 2
  // still counts as the floor for alice.
  trust::ServiceRecord floor;
  floor.Server = kServer;
  floor.Users["alice"] = cached;
  EXPECT_EQ(*loaded, floor);

  trust::Observation seen;
  seen.Handle = "alice";
  // Newer than the cached 2, so the refusal below comes from the unreadable store and not from an
  // old sequence.
  seen.Sequence = 3;
  seen.PayloadHash = "s3";
  seen.Identity = keyset_test::kIdentityFP;
  seen.At = util::now().truncateSeconds();
  auto st = memory.Record(seen);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "it cannot be read, and the cache is left as it was");
  // The file must keep its bytes: writing a new record over it would lose whatever it held.
  EXPECT_EQ(keyset_test::readText(path), "{\"server\": 7}\n");
}

TEST_F(Memory, ALockHeldByAnotherProcessIsWaitedForOnceWithinTheDeadline) {
  remember(record(1, "s1", keyset_test::at("2026-03-01T08:00:00Z")));
  const std::string lockPath = store().Path() + ".lock";
  // Opened without O_CREAT, so this relies on the lock file that recording left behind.
  const int held = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock locks belong to the open file, not to the process, so this descriptor blocks another
  // open of the same file even from within this test.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // A quarter of the two seconds left: 500 ms.
  EXPECT_EQ(deadline.lockWait(trust::kLockWait), 500ms);

  HandleMemory memory(trustDir(), kServer, "alice", std::nullopt, deadline);
  ASSERT_TRUE(memory.storeError().has_value());
  // The wait of 500 ms is given in whole seconds, hence 0.
  EXPECT_EQ(memory.storeError()->text(), "lock " + lockPath + ": held by another process for 0 seconds");
  EXPECT_TRUE(authkeys::IsLockHeld(*memory.storeError()));
  // The clock has not moved and two seconds are still left; the zero comes from the failed wait,
  // so a later lock is not waited for again.
  EXPECT_EQ(deadline.lockWait(trust::kLockWait), 0ms);
  ::close(held);
}

TEST(Deadline, IsOneLimitForTheWholeRunAndLockWaitsTakeAPartOfWhatIsLeft) {
  FakeClock clock;
  // Starting away from zero shows that the limit counts from the start time and not from the
  // clock's origin.
  clock.now = 100s;
  Deadline deadline(clock.now, 2s, clock.clock());
  EXPECT_EQ(deadline.limit(), 2s);
  // A wait is a quarter of what is left, up to the cap. After 1800 ms, 200 ms are left and a
  // quarter is 50 ms, below both caps; at the start the quarter is 500 ms, so the 100 ms cap
  // applies to the cache. After 5 s the rest is 0, not minus 3 s.
  const struct {
    util::Duration elapsed;
    util::Duration left;
    std::chrono::milliseconds storeWait, cacheWait;  // caps of 10 s and 100 ms
  } steps[] = {
      {0s, 2s, 500ms, 100ms},
      {1s, 1s, 250ms, 100ms},
      {1800ms, 200ms, 50ms, 50ms},
      {5s, 0s, 0ms, 0ms},
  };
  for (const auto& s : steps) {
    clock.now = 100s + s.elapsed;
    EXPECT_EQ(deadline.left(), s.left);
    EXPECT_EQ(deadline.lockWait(10s), s.storeWait);
    EXPECT_EQ(deadline.lockWait(100ms), s.cacheWait);
  }
  // Back at the start, so the full two seconds are left and the zero wait below can come from
  // lockHeld alone.
  clock.now = 100s;
  deadline.lockHeld();
  EXPECT_EQ(deadline.left(), 2s);
  EXPECT_EQ(deadline.lockWait(10s), 0ms);

  // Only the lock's own error counts, not words that look like it.
  EXPECT_FALSE(authkeys::IsLockHeld(util::Error("lock /c/trust/x.json.lock: held by another process for 0 seconds")));
  EXPECT_FALSE(authkeys::IsLockHeld(util::Error("open /c/trust/x.json.lock: permission denied")));
}

}  // namespace
