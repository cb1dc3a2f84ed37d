// The verified offline cache on Windows: entries written and read back with
// the file's modification time as the time of their verification, a newer
// keyset never replaced by an older one, and entries that someone else may
// change refused.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "authkeys/cache.h"
#include "authkeys/cache_entry.h"
#include "authkeys/windows_scratch.h"
#include "keyset/keyset.h"
#include "keyset/test_support.h"
#include "platform/access_windows.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/wide_windows.h"

namespace {

using namespace std::chrono_literals;
using authkeys::Cache;
using authkeys::CachedKeyset;
using authkeys::EncodeCache;
using authkeys::Saved;
using authkeys_test::makeEntry;
using authkeys_test::Scratch;
using authkeys_test::sddlOf;
using authkeys_test::cacheEntry;
using authkeys_test::kCacheServer;

// 2023-11-14 22:13:20 UTC.
void setOld(const std::string& path) {
  // SetFileTime needs only the right to write attributes, so the file is opened without access to
  // its content, and OPEN_EXISTING makes a missing file an error instead of creating it.
  HANDLE h = CreateFileW(platform::widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr);
  // A fatal assertion in a helper returns from the helper alone: the calling test goes on with the
  // time unchanged and fails at its own check of the seconds.
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // FILETIME counts steps of 100 ns from 1601, and 11644473600 is the number of seconds from then
  // to 1970. The sum, 13344473600 s, gives 133444736000000000 ticks, which needs the 64-bit
  // literals.
  const ULONGLONG ticks = (1700000000ULL + 11644473600ULL) * 10000000ULL;
  FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
  CloseHandle(h);
}

// The order of the members matters: the cache's path is built from dir, and dir, destroyed last,
// removes the folder after the cache is gone.
class CacheFolder : public testing::Test {
 protected:
  Scratch dir;
  Cache cache{dir / "cache", kCacheServer};
};

TEST_F(CacheFolder, KeepsEntriesWithTheTimeOfTheirVerification) {
  const std::string path = cache.KeysetPath("alice");
  EXPECT_EQ(platform::dirName(path), dir / "cache\\keysets");
  EXPECT_EQ(cache.TrustDir(), dir / "cache\\trust");

  // An absent entry is no error: the outer result holds a value, and the optional inside it is
  // empty.
  auto none = cache.Load("alice");
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(none->has_value());

  const CachedKeyset e = cacheEntry(3);
  auto saved = cache.Save(e, 3, 1s);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(*saved, Saved::replaced);
  EXPECT_EQ(keyset_test::readText(path), EncodeCache(e));
  auto loaded = cache.Load("alice");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  // The time of verification comes back from the file's modification time, not from the saved
  // entry, so it is taken from the file before the whole entries are compared.
  CachedKeyset want = e;
  want.VerifiedAt = platform::modificationTime(path).value();
  EXPECT_EQ(**loaded, want);

  setOld(path);
  loaded = cache.Load("alice");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->VerifiedAt.unixSeconds(), 1700000000);
  EXPECT_EQ((*loaded)->VerifiedAt.nanos(), 0);
  // The second of slack allows for file times coarser than the clock; the time set by setOld still
  // lies far before it.
  const util::Time before = util::now().add(-std::chrono::seconds(1));
  ASSERT_TRUE(cache.Touch("alice").has_value());
  loaded = cache.Load("alice");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_TRUE((*loaded)->VerifiedAt.after(before));
  EXPECT_EQ(keyset_test::readText(path), EncodeCache(e));

  // Touch does not create an entry: it reports not found, and the path has no modification time
  // afterwards either.
  auto missing = cache.Touch("bob");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().text();
  EXPECT_TRUE(platform::isNotFound(platform::modificationTime(cache.KeysetPath("bob")).error()));
}

TEST_F(CacheFolder, NeverReplacesANewerKeysetWithAnOlderOne) {
  ASSERT_TRUE(cache.Save(cacheEntry(5, "Zml2ZQ"), 5, 1s).has_value());
  auto saved = cache.Save(cacheEntry(4, "Zm91cg"), 4, 1s);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  // Keeping the newer keyset is a successful result with its own value, so a caller must look at
  // the value and not only at has_value().
  EXPECT_EQ(*saved, Saved::keptNewer);
  EXPECT_EQ(keyset_test::readText(cache.KeysetPath("alice")), EncodeCache(cacheEntry(5, "Zml2ZQ")));
  saved = cache.Save(cacheEntry(6, "c2l4"), 6, 1s);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(*saved, Saved::replaced);
  EXPECT_EQ(keyset_test::readText(cache.KeysetPath("alice")), EncodeCache(cacheEntry(6, "c2l4")));
}

TEST_F(CacheFolder, RefusesEntriesThatSomeoneElseMayChange) {
  auto self = platform::currentUserSid();
  ASSERT_TRUE(self.has_value());
  const std::string me = sddlOf(*self);
  const std::string only =
      "; it must be writable only by " + platform::accountName(*self) + ", SYSTEM and Administrators";
  ASSERT_TRUE(platform::mkdirAll(dir / "cache\\keysets", 0700).has_value());
  const std::string alice = cache.KeysetPath("alice");
  // The list is protected from inheritance and gives full access to this user and to Everyone
  // (WD). The content is a valid entry, so the refusal can come only from the access list.
  ASSERT_TRUE(makeEntry(alice, false, "D:P(A;;FA;;;" + me + ")(A;;FA;;;WD)", EncodeCache(cacheEntry(1))));
  auto got = cache.Load("alice");
  ASSERT_FALSE(got.has_value());
  auto full = platform::pathFromRoot(alice);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(got.error().text(), full->back() + " is writable by Everyone" + only);
}

}  // namespace
