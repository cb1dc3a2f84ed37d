// The verified offline cache: its file layout, names that nothing served can
// steer, modes, damaged and misplaced files, and a slower writer never
// replacing a newer keyset.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "authkeys/cache.h"
#include "authkeys/cache_entry.h"
#include "authkeys/safe_dir.h"
#include "keyset/keyset.h"
#include "keyset/test_support.h"
#include "platform/files.h"

namespace {

using namespace std::chrono_literals;
using authkeys::Cache;
using authkeys::CachedKeyset;
using authkeys::DecodeCache;
using authkeys::EncodeCache;
using authkeys::Saved;
using authkeys_test::SafeDir;
using authkeys_test::cacheEntry;
using authkeys_test::kCacheServer;

// Takes cache entries through encoding, saving, loading, touching, replacing and refusal. CacheDir
// gives each test its own folder and a Cache on it; the tests then go to the files directly, to
// see what the Cache left there or to damage it between two calls. An entry's time of verification
// is its file's modification time, so mtime supplies the expected value and setOld moves it into
// the past. Load has three outcomes, an error, success with no entry and success with one, so a
// test has to check both levels before it reads an entry.
util::Time mtime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return util::Time::fromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec));
}

// Sets access and modification time to one fixed moment, so that a later Touch shows without
// waiting. A failed ASSERT here only leaves this helper; the calling test goes on.
void setOld(const std::string& path) {
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0700 fails for a stray one of those too.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CacheFile, HasAFixedLayoutAndReadsBackWhatWasWritten) {
  // The payload ends in the bytes 01 and ff, which are not valid UTF-8 and could not stand in a
  // JSON string; base64 carries them. Its 11 bytes become 16 characters, the last one padding.
  CachedKeyset e{kCacheServer, "alice", keyset::Signed{"{\"a\": 1}\n\x01\xff", "-----BEGIN SSH SIGNATURE-----\nU1NI\n"},
                 keyset_test::at("2026-03-07T10:05:00+01:00")};
  const std::string text = EncodeCache(e);
  // Member order, indentation and the final newline are all part of the layout.
  EXPECT_EQ(text,
            "{\n"
            "  \"server\": \"https://keys.example.org\",\n"
            "  \"handle\": \"alice\",\n"
            "  \"payload_b64\": \"eyJhIjogMX0KAf8=\",\n"
            "  \"signature\": \"-----BEGIN SSH SIGNATURE-----\\nU1NI\\n\"\n"
            "}\n");
  auto back = DecodeCache(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // The time of verification is the file's, not in its text.
  e.VerifiedAt = util::Time{};
  EXPECT_EQ(*back, e);
}

TEST(CacheFile, RefusesWhatItCannotDecode) {
  const std::string good = EncodeCache(cacheEntry(1));
  // Cuts a member's whole line, from its indent through the newline, hence the + 1. This suits any
  // member but the last, where the comma before it would stay and spoil the JSON; the signature is
  // therefore renamed with replaced instead.
  const auto without = [&](const std::string& member) {
    const auto start = good.find("  \"" + member + "\"");
    const auto end = good.find('\n', start);
    std::string s = good;
    s.erase(start, end - start + 1);
    return s;
  };
  // Changes the first match. The text looked for must be there: otherwise find gives npos and
  // replace throws, so a changed layout cannot slip by.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A missing member and one of the wrong type give the same error, as "no server" and "a number
  // for the handle" show.
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "not JSON: Empty: no JSON found"},
      {"an array", "[]", "not a JSON object"},
      {"no server", without("server"), "\"server\" is not a string"},
      {"no signature", replaced(",\n  \"signature\"", "\n, \"sig\""), "\"signature\" is not a string"},
      {"a number for the handle", replaced("\"handle\": \"alice\"", "\"handle\": 7"), "\"handle\" is not a string"},
      {"bad base64", replaced("\"payload_b64\": \"", "\"payload_b64\": \"!"), "\"payload_b64\" is not base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCache(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// The cache refuses folders that others may write to, so in a build tree open to others the tests
// would fail for a reason that is not theirs; they are skipped instead. dir has to be declared
// before cache, whose initializer uses it.
class CacheDir : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = dir.unusable(); !why.empty()) GTEST_SKIP() << "the build tree is unsafe: " << why;
  }
  SafeDir dir;
  Cache cache{dir.file("cache"), kCacheServer};
};

TEST_F(CacheDir, NamesFilesByAHashAndWritesThemForItsUserAlone) {
  const std::string path = cache.KeysetPath("alice");
  EXPECT_EQ(platform::dirName(path), dir.file("cache/keysets"));
  const std::string name = path.substr(path.rfind('/') + 1);
  // 32 hex digits and the five characters of ".json".
  EXPECT_EQ(name.size(), 32 + 5) << name;
  EXPECT_EQ(name.find("alice"), std::string::npos);
  // Cached files are found again by this name, so it never changes: the
  // first 32 hex digits of SHA-256("URL\nhandle"), as sha256sum gives it.
  EXPECT_EQ(name, "505025c812853e9d8ac96e2782f3163f.json");
  // Handle and server both go into the name, so entries of several servers can share one folder.
  EXPECT_NE(cache.KeysetPath("bob"), path);
  EXPECT_NE(Cache(dir.file("cache"), "https://other.example").KeysetPath("alice"), path);
  EXPECT_EQ(cache.TrustDir(), dir.file("cache/trust"));

  // With nothing saved yet, Load succeeds and holds no entry; a missing file is not an error.
  auto none = cache.Load("alice");
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(none->has_value());

  const CachedKeyset e = cacheEntry(3);
  auto saved = cache.Save(e, 3, 1s);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(*saved, Saved::replaced);
  // Save makes both folders itself, closed to all but their owner.
  EXPECT_EQ(modeOf(dir.file("cache")), 0700u);
  EXPECT_EQ(modeOf(dir.file("cache/keysets")), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(keyset_test::readText(path), EncodeCache(e));
  auto loaded = cache.Load("alice");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  CachedKeyset want = e;
  want.VerifiedAt = mtime(path);
  EXPECT_EQ(**loaded, want);

  // Verified again as it is: only the time moves.
  setOld(path);
  loaded = cache.Load("alice");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->VerifiedAt.unixSeconds(), 1700000000);
  // File times may come from a coarser clock that lags slightly behind now(), hence the second of
  // slack. The old time lies years back, so the slack cannot hide a Touch that did nothing.
  const util::Time before = util::now().add(-std::chrono::seconds(1));
  ASSERT_TRUE(cache.Touch("alice").has_value());
  loaded = cache.Load("alice");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_TRUE((*loaded)->VerifiedAt.after(before));
  EXPECT_EQ(keyset_test::readText(path), EncodeCache(e));
  // Touch does not create a file for a handle that has none.
  auto missing = cache.Touch("bob");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "touch " + cache.KeysetPath("bob") + ": no such file or directory");

  // Nothing but the entry and its lock file is left behind.
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(dir.file("cache/keysets"))) {
    names.push_back(f.path().filename().string());
  }
  // A directory is listed in no set order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{name, name + ".lock"}));
}

// The marks tell the writes apart even at equal sequences. With 5 stored, 4 is turned away, which
// is a success with keptNewer and not an error; 5 again replaces it, so only a lower sequence is
// held back. After the file is damaged even 2 goes in, as the stored sequence is known from the
// file alone.
TEST_F(CacheDir, NeverReplacesANewerKeysetWithAnOlderOne) {
  ASSERT_TRUE(cache.Save(cacheEntry(5, "Zml2ZQ"), 5, 1s).has_value());
  auto saved = cache.Save(cacheEntry(4, "Zm91cg"), 4, 1s);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(*saved, Saved::keptNewer);
  EXPECT_EQ(keyset_test::readText(cache.KeysetPath("alice")), EncodeCache(cacheEntry(5, "Zml2ZQ")));

  // The same sequence is written again.
  saved = cache.Save(cacheEntry(5, "YWdhaW4"), 5, 1s);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, Saved::replaced);
  EXPECT_EQ(keyset_test::readText(cache.KeysetPath("alice")), EncodeCache(cacheEntry(5, "YWdhaW4")));

  // A damaged file holds nothing to keep.
  keyset_test::writeText(cache.KeysetPath("alice"), "{");
  saved = cache.Save(cacheEntry(2), 2, 1s);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, Saved::replaced);
}

TEST_F(CacheDir, RefusesDamagedMisplacedAndUnsafeFiles) {
  ASSERT_TRUE(cache.Save(cacheEntry(1), 1, 1s).has_value());
  const std::string alice = cache.KeysetPath("alice");
  const std::string bob = cache.KeysetPath("bob");

  // Alice's entry where bob's belongs: a file moved by hand is not bob's keyset.
  std::filesystem::copy_file(alice, bob);
  // The copy is a sound entry under a wrong name; Load finds out by comparing the handle and
  // server inside with those it was asked for.
  auto got = cache.Load("bob");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "cache file " + bob + " is for \"alice\" at " + kCacheServer + ", not for \"bob\" at " + kCacheServer);

  auto other = Cache(dir.file("cache"), "https://other.example");
  // Both caches use the same folder, so it is there already and only the name differs.
  std::filesystem::copy_file(alice, other.KeysetPath("alice"));
  got = other.Load("alice");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "cache file " + other.KeysetPath("alice") + " is for \"alice\" at " + kCacheServer +
                                    ", not for \"alice\" at https://other.example");

  keyset_test::writeText(bob, "{\"server\": 1}");
  got = cache.Load("bob");
  ASSERT_FALSE(got.has_value());
  // DecodeCache's own text follows the path, so the error tells which file and what is wrong in
  // it.
  EXPECT_EQ(got.error().text(), "cache file " + bob + " is damaged: \"server\" is not a string");

  ::chmod(alice.c_str(), 0666);
  got = cache.Load("alice");
  ASSERT_FALSE(got.has_value());
  // The content has not changed since it was saved; the mode alone makes Load refuse it.
  EXPECT_EQ(got.error().text(), alice + " is writable by group or others (mode 0666)");
  ::chmod(alice.c_str(), 0600);
  ::chmod(dir.file("cache/keysets").c_str(), 0770);
  got = cache.Load("alice");
  ASSERT_FALSE(got.has_value());
  // The file is back at 0600, so the folder alone is at fault: whoever may write to it could put
  // another file in place of this one.
  EXPECT_EQ(got.error().text(), dir.file("cache/keysets") + " is writable by group or others (mode 0770)");
}

}  // namespace
