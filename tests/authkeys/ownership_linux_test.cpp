// Who can change a file: the check made before the configuration, the
// pinned keys and the cache are trusted, against real files, directories and
// symbolic links; and who owns the cache and whether its account can use it.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "authkeys/safe_dir.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/owner.h"

namespace {

namespace fs = std::filesystem;
using authkeys_test::SafeDir;

// The mode is set by chmod after the file exists, because a mode given at creation is cut down by
// the umask, and the tests need exact bits such as 0666.
void touch(const std::string& path, mode_t mode) {
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // mode changes.
  std::ofstream(path) << "x\n";
  ::chmod(path.c_str(), mode);
}

// Builds two branches below the test directory: etc/vellum, where each level passes the check, and
// open, which others may write. The tests add links and files to these and look at which entry the
// check names.
class Ownership : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = dir.unusable(); !why.empty()) GTEST_SKIP() << "the build tree is unsafe: " << why;
    fs::create_directories(dir.file("etc/vellum"));
    ::chmod(dir.file("etc").c_str(), 0755);
    ::chmod(dir.file("etc/vellum").c_str(), 0755);
    touch(dir.file("etc/vellum/pinned"), 0644);
    fs::create_directories(dir.file("open"));
    ::chmod(dir.file("open").c_str(), 0777);
    // The file itself has a mode that passes, so a refusal of this path must come from the
    // directory above it.
    touch(dir.file("open/pinned"), 0644);
  }

  // The account running the test is the owner allowed besides root; the test on other accounts
  // calls the platform function directly to choose another.
  util::Status check(const std::string& path) const { return platform::checkOnlyWritableBy(path, owner); }

  SafeDir dir;
  std::uint32_t owner = platform::effectiveUser();
};

TEST_F(Ownership, AcceptsFilesThatOnlyTheOwnerCanChange) {
  // A relative target is resolved from the directory that holds the link, here the test directory,
  // and not from the working directory.
  fs::create_symlink("etc/vellum/pinned", dir.file("link"));
  // Goes up to etc and back into vellum, so the walk has to handle "..", "." and a link in one
  // path.
  fs::create_symlink("../vellum/./pinned", dir.file("etc/vellum/dotted"));
  // A link in the middle of a path: the rest of the name is looked up in the directory it points
  // to.
  fs::create_symlink(dir.file("etc"), dir.file("etc-link"));
  const std::vector<std::string> paths = {
      dir.file("etc/vellum/pinned"),    dir.file("etc/vellum"),
      dir.file("etc//vellum/./pinned"), dir.file("link"),
      dir.file("etc/vellum/dotted"),    dir.file("etc-link/vellum/pinned"),
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto st = check(path);
    EXPECT_TRUE(st.has_value()) << st.error().text();
  }
  // A relative name is checked from the working directory up.
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the check,
  // before anything is asserted.
  fs::current_path(dir.file("etc"));
  auto st = check("vellum/pinned");
  fs::current_path(before);
  EXPECT_TRUE(st.has_value()) << st.error().text();
}

TEST_F(Ownership, NamesTheFirstEntryThatOthersCanChange) {
  // The link itself is safe; the directory it is read from is not, so the
  // link could be pointed elsewhere after the check.
  fs::create_symlink(dir.file("etc/vellum/pinned"), dir.file("open/link"));
  // The reverse of the link above: it lies in a directory that passes, but its target is read from
  // one that others can change.
  fs::create_symlink(dir.file("open/pinned"), dir.file("etc/vellum/into-open"));
  // The two links point at each other, so following them would not end; the check has to give up
  // with an error.
  fs::create_symlink("loop-b", dir.file("etc/loop-a"));
  fs::create_symlink("loop-a", dir.file("etc/loop-b"));
  touch(dir.file("etc/vellum/group-writable"), 0664);
  touch(dir.file("etc/vellum/world-writable"), 0646);
  // The setuid bit is there to show that the error prints four octal digits, 4666, and not just
  // the lower three.
  touch(dir.file("etc/vellum/setuid-and-writable"), 04666);

  struct Case {
    std::string path;
    std::string error;
  };
  // Entries are checked from the top down and the first bad one is named. For into-open the walk
  // passes etc, vellum and the link, then stops at open, before it reaches the pinned file there.
  // For pinned/x the error names pinned, the entry that would have to be a directory.
  const std::vector<Case> cases = {
      {dir.file("etc/vellum/group-writable"),
       dir.file("etc/vellum/group-writable") + " is writable by group or others (mode 0664)"},
      {dir.file("etc/vellum/world-writable"),
       dir.file("etc/vellum/world-writable") + " is writable by group or others (mode 0646)"},
      {dir.file("etc/vellum/setuid-and-writable"),
       dir.file("etc/vellum/setuid-and-writable") + " is writable by group or others (mode 4666)"},
      {dir.file("open/pinned"), dir.file("open") + " is writable by group or others (mode 0777)"},
      {dir.file("open/link"), dir.file("open") + " is writable by group or others (mode 0777)"},
      // Passing through counts too, even on the way back out.
      {dir.file("open/../etc/vellum/pinned"), dir.file("open") + " is writable by group or others (mode 0777)"},
      {dir.file("etc/vellum/into-open"), dir.file("open") + " is writable by group or others (mode 0777)"},
      {dir.file("etc/vellum/missing"), "stat " + dir.file("etc/vellum/missing") + ": no such file or directory"},
      {dir.file("etc/vellum/pinned/x"), "stat " + dir.file("etc/vellum/pinned") + ": not a directory"},
      {dir.file("etc/loop-a"), "stat " + dir.file("etc/loop-a") + ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = check(c.path);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
  }
  // A missing file can be told from the other refusals by the error itself, without reading its
  // text.
  EXPECT_TRUE(platform::isNotFound(check(dir.file("etc/vellum/missing")).error()));

  struct stat tmp {};
  // Runs just where /tmp has the usual mode 1777, since the expected text contains it. The sticky
  // bit stops others from removing entries but not from adding them, so it does not excuse the
  // write permission.
  if (::stat("/tmp", &tmp) == 0 && (tmp.st_mode & 07777) == 01777) {
    // This file need not exist: the check stops at /tmp before it looks for the name.
    auto st = check("/tmp/vellum-pinned");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "/tmp is writable by group or others (mode 1777)");
  }
}

TEST_F(Ownership, RefusesEntriesOfOtherAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  const std::string file = dir.file("etc/vellum/pinned");
  // chown takes plain numbers, so uid 4242 needs no account on the system.
  ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
  auto st = platform::checkOnlyWritableBy(file, 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), file + " is owned by uid 4242, not by root");
  // The error lists who may own the entry: root alone when the owner given is 0, otherwise root
  // and that uid.
  st = platform::checkOnlyWritableBy(file, 1000);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), file + " is owned by uid 4242, not by root or uid 1000");
  // The account named may own it, and root always may.
  EXPECT_TRUE(platform::checkOnlyWritableBy(file, 4242).has_value());
  // Now both the file and a directory above it belong to 4242. The error names etc, because the
  // walk meets it first.
  ASSERT_EQ(::chown(dir.file("etc").c_str(), 4242, 4242), 0);
  st = platform::checkOnlyWritableBy(file, 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), dir.file("etc") + " is owned by uid 4242, not by root");
}

TEST_F(Ownership, TellsWhoOwnsAnEntryByNameAndWhetherItsDirectoryCanBeUsed) {
  auto file = platform::ownerOf(dir.file("etc/vellum/pinned"));
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(file->uid, owner);
  // The mode holds the permission bits without the file type, which is told by the separate
  // directory flag.
  EXPECT_EQ(file->mode, 0644u);
  EXPECT_FALSE(file->directory);
  auto open = platform::ownerOf(dir.file("open"));
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->mode, 0777u);
  EXPECT_TRUE(open->directory);
  auto missing = platform::ownerOf(dir.file("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "stat " + dir.file("missing") + ": no such file or directory");
  EXPECT_TRUE(platform::isNotFound(missing.error()));

  EXPECT_EQ(platform::accountName(0), "root");
  // An account may really have this uid; its name would then be returned, so the fallback to "uid
  // 4242" is checked just where there is none.
  if (::getpwuid(4242) == nullptr) {
    EXPECT_EQ(platform::accountName(4242), "uid 4242");
  }
  // The result holds a bool or an error. Comparing with true demands both that the check worked
  // and that its answer is yes.
  EXPECT_EQ(platform::canWriteAndSearch(dir.file("etc/vellum")), true);
  EXPECT_TRUE(platform::isNotFound(platform::canWriteAndSearch(dir.file("missing")).error()));
}

// Write and search permission as another account has them: checked in a
// child that has become that account, since root may use any directory.
TEST_F(Ownership, AnotherAccountCannotUseADirectoryWithoutWriteAndSearchPermission) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account \"nobody\"";
  // Copied out because getpwnam returns a pointer to storage that a later lookup may overwrite.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  ::chmod(dir.path().c_str(), 0755);
  // Using the directory takes write and search together: 0300 has both, 0500 lacks write. Root's
  // directories get nobody's group below, so the group digit applies: 0 in 0700 and 5 in 0755,
  // neither with write.
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool usable;
  } cases[] = {
      {"its own, mode 0700", uid, 0700, true}, {"its own, mode 0500", uid, 0500, false},
      {"its own, mode 0300", uid, 0300, true}, {"root's, mode 0700", 0, 0700, false},
      {"root's, mode 0755", 0, 0755, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("cache");
    fs::remove_all(path);
    fs::create_directory(path);
    ASSERT_EQ(::chown(path.c_str(), c.owner, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit on each path. Returning would run the rest of the tests a
    // second time, and the fixture's destructor would delete the directory the parent still uses.
    if (child == 0) {
      // The groups go first, while the process is still root; after setuid it may no longer change
      // them. Root's extra groups are dropped because one of them could grant access that nobody
      // does not have.
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      // A directory higher up may be closed to nobody, which would make each case look unusable.
      // This gets an exit code of its own, so the parent skips instead of failing.
      if (::access(dir.path().c_str(), X_OK) != 0) ::_exit(4);
      auto usable = platform::canWriteAndSearch(path);
      ::_exit(!usable ? 2 : *usable ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "\"nobody\" cannot reach " << dir.path();
    // 0 means usable and 1 not usable. The codes 2 (the check failed) and 3 (the account could not
    // be changed) match neither expectation, so they fail the test.
    EXPECT_EQ(WEXITSTATUS(status), c.usable ? 0 : 1);
  }
}

}  // namespace
