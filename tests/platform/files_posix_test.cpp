/*
 * Exercises the platform file functions against a real file system: capped reads, in-place and
 * atomic writes, directory creation, existence checks, path splitting and temporary files. Tests
 * that create files do so in a temporary directory of their own, and two helpers ask the system
 * for modes and directory contents instead of relying on the functions under test. Many error
 * texts are compared word for word, so a changed message breaks tests here. One test needs Linux's
 * /proc, and others change process-wide state (TMPDIR, or resource limits inside a forked child).
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits, so a regular file's st_mode of 0100600 comes back as 0600. If
// stat fails, the failure is recorded and the zeroed struct yields 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Lists one level, dot files included, so a leftover temporary file shows up whatever its name.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(Files, ReadMissingIsNotFound) {
  testutil::TempDir dir;
  auto r = platform::readFile(dir / "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + (dir / "nope") + ": no such file or directory");
  EXPECT_TRUE(platform::isNotFound(r.error()));
  // Adding context to an error must not hide its kind from isNotFound.
  EXPECT_TRUE(platform::isNotFound(util::Error::wrap("loading", r.error())));

  auto d = platform::readFile(dir.path());  // a directory: another error, not NotFound
  ASSERT_FALSE(d);
  // POSIX lets a directory be opened for reading, so the text names the read step, unlike the
  // missing file above.
  EXPECT_EQ(d.error().text(), "read " + dir.path() + ": is a directory");
  EXPECT_FALSE(platform::isNotFound(d.error()));
}

// Only regular files are read, and only up to the caller's cap: a FIFO
// would block in open, a device would never end.
TEST(Files, ReadRefusesWhatIsNoRegularFileAndWhatIsTooLarge) {
  testutil::TempDir dir;
  const std::string fifo = dir / "fifo";
  // Nothing ever opens the writing end, so a plain blocking open would show up as a hanging test,
  // not as a failed check.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir / "big";
  ASSERT_TRUE(platform::writeFile(big, std::string(1000, 'x'), 0600));
  const struct {
    const char* name;
    std::string path;
    std::size_t cap;
    std::string want;  // empty: reads
  } cases[] = {
      {"FIFO without a writer", fifo, platform::kMaxFileBytes, "read " + fifo + ": not a regular file"},
      {"endless device", "/dev/zero", platform::kMaxFileBytes, "read /dev/zero: not a regular file"},
      {"character device", "/dev/null", platform::kMaxFileBytes, "read /dev/null: not a regular file"},
      {"one byte over the cap", big, 999, "read " + big + ": larger than 999 bytes"},
      {"exactly the cap", big, 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = platform::readFile(c.path, c.cap);
    // One comparison covers both outcomes: success becomes "", which matches only the rows that
    // expect a read.
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
    if (r) {
      EXPECT_EQ(r->size(), 1000u);
    }
  }
}

// The kernel's own files report a size of 0 whatever they hold: the cap
// holds for what is read, not only for the size the file reports.
TEST(Files, ReadCapHoldsForAFileThatReportsNoSize) {
  const std::string path = "/proc/sys/kernel/ostype";  // "Linux\n"
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  // These checks guard the premise: with a real size reported, the cases below would no longer
  // prove that the bytes read are counted.
  ASSERT_EQ(st.st_size, 0);
  // The content is 6 bytes long. Caps 0 and 5 must fail although the reported size of 0 fits both;
  // cap 6 fits exactly.
  const struct {
    std::size_t cap;
    std::string want;  // empty: reads
  } cases[] = {
      {0, "read " + path + ": larger than 0 bytes"},
      {5, "read " + path + ": larger than 5 bytes"},
      {6, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    auto r = platform::readFile(path, c.cap);
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
    if (r) {
      EXPECT_EQ(*r, "Linux\n");
    }
  }
}

TEST(Files, WriteAndReadBack) {
  testutil::TempDir dir;
  const std::string path = dir / "f";
  // The length is given because the constructor without it would stop at the NUL: 3 + 1 + 3 + 1 +
  // 1 = 9 bytes.
  const std::string data("bin\0ary\xff\n", 9);
  ASSERT_TRUE(platform::writeFile(path, data, 0600));
  EXPECT_EQ(*platform::readFile(path), data);
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(platform::writeFile(path, "short", 0644));  // truncates, keeps the mode
  EXPECT_EQ(*platform::readFile(path), "short");
  EXPECT_EQ(modeOf(path), 0600u);

  std::string big(3 << 20, 'x');
  ASSERT_TRUE(platform::writeFile(path, big, 0600));
  EXPECT_EQ(platform::readFile(path)->size(), big.size());
}

TEST(Files, WriteAtomicReplacesWholeFileWithMode) {
  testutil::TempDir dir;
  const std::string path = dir / "config.json";
  ASSERT_TRUE(platform::writeFile(path, "old contents that are long", 0644));
  // Unlike writeFile above, replacing takes the mode from the call: 0644 becomes 0600.
  ASSERT_TRUE(platform::writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(*platform::readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"config.json"});  // no temporary file left

  ASSERT_TRUE(platform::writeFileAtomic(dir / "fresh", "", 0640));
  EXPECT_EQ(*platform::readFile(dir / "fresh"), "");
  EXPECT_EQ(modeOf(dir / "fresh"), 0640u);
}

TEST(Files, WriteAtomicFailureLeavesNothingBehind) {
  testutil::TempDir dir;
  auto missingDir = platform::writeFileAtomic(dir / "no/such/f", "x", 0600);
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(platform::isNotFound(missingDir.error()));

  // Renaming over a non-empty directory fails; the directory is untouched and
  // the temporary file is removed.
  fs::create_directory(dir / "target");
  ASSERT_TRUE(platform::writeFile(dir / "target/inside", "keep", 0600));
  auto st = platform::writeFileAtomic(dir / "target", "x", 0600);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix; the system's reason after it is left open.
  EXPECT_EQ(st.error().text().rfind("rename " + (dir / "target") + ": ", 0), 0u) << st.error().text();
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(*platform::readFile(dir / "target/inside"), "keep");
}

// A writer that cannot finish (here: the file size limit of the process is
// hit half-way) must leave the previous file exactly as it was.
TEST(Files, InterruptedAtomicWriteKeepsOldFile) {
  testutil::TempDir dir;
  const std::string path = dir / "config.json";
  const std::string old = "{\n  \"token\": \"precious\"\n}";
  ASSERT_TRUE(platform::writeFile(path, old, 0600));

  // The size limit and the ignored signal apply to a whole process, so they are set in a child and
  // the test runner stays unaffected.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child has to end in _exit; returning would carry on with the test and its destructors in a
  // second process.
  if (pid == 0) {
    // By default SIGXFSZ kills the process. Ignored, it lets the write fail with an error, so
    // writeFileAtomic can clean up and report.
    std::signal(SIGXFSZ, SIG_IGN);
    // Only 8 of the 4096 bytes fit, so the failure comes after part of the data may have been
    // written.
    const rlimit limit{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = platform::writeFileAtomic(path, std::string(4096, 'n'), 0600);
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal fails here; exit code 3 below means that writeFileAtomic returned
  // an error.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the write should have failed";
  EXPECT_EQ(*platform::readFile(path), old);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"config.json"});
}

TEST(Files, MkdirAll) {
  testutil::TempDir dir;
  const std::string deep = dir / "a/b/c";
  ASSERT_TRUE(platform::mkdirAll(deep, 0700));
  // Parents created on the way get the same mode as the last directory.
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  ASSERT_TRUE(platform::mkdirAll(deep, 0700));  // already there
  ASSERT_TRUE(platform::mkdirAll(dir / "t/", 0700));

  // An existing directory keeps its mode.
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  ASSERT_TRUE(platform::mkdirAll(dir / "open/inner", 0700));
  EXPECT_EQ(modeOf(dir / "open"), 0755u);

  ASSERT_TRUE(platform::writeFile(dir / "file", "", 0600));
  auto st = platform::mkdirAll(dir / "file/sub", 0700);
  ASSERT_FALSE(st);
  // The error names the component that blocked the way, not the full path asked for.
  EXPECT_EQ(st.error().text(), "mkdir " + (dir / "file") + ": not a directory");
}

TEST(Files, LookUpAndDirName) {
  testutil::TempDir dir;
  ASSERT_TRUE(platform::writeFile(dir / "f", "", 0600));
  EXPECT_EQ(platform::lookUp(dir / "f"), platform::Existence::exists);
  EXPECT_EQ(platform::lookUp(dir / "missing"), platform::Existence::missing);
  // A path below a regular file counts as missing, not as a failed lookup.
  EXPECT_EQ(platform::lookUp(dir / "f/below"), platform::Existence::missing);
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_EQ(platform::lookUp(dir / "dangling"), platform::Existence::exists);  // links not followed

  struct Case {
    const char* in;
    const char* want;
  };
  // A trailing slash adds no component, so "/a/b/" gives "/a". A bare name or an empty string
  // gives ".", and the root is its own parent.
  const Case cases[] = {
      {"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"a/b", "a"}, {"b", "."}, {"/b", "/"}, {"/", "/"}, {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::dirName(c.in), c.want) << c.in;
}

TEST(Files, CreateTemp) {
  testutil::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // Both files are made before TMPDIR is cleared, and the checks come after that, so a failing
  // ASSERT cannot leave the variable pointing at this test's directory.
  auto a = platform::createTemp("vellum-*.txt");
  auto b = platform::createTemp("vellum-*.txt");
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(platform::dirName(a->path), dir.path());
  const std::string name = fs::path(a->path).filename().string();
  EXPECT_EQ(name.rfind("vellum-", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".txt");
  EXPECT_EQ(modeOf(a->path), 0600u);
  ASSERT_TRUE(platform::writeAll(a->fd, "hello", a->path));
  // The descriptors belong to the caller, which closes each one once.
  ASSERT_TRUE(platform::closeFile(a->fd, a->path));
  ASSERT_TRUE(platform::closeFile(b->fd, b->path));
  EXPECT_EQ(*platform::readFile(a->path), "hello");
  platform::removeFile(a->path);
  EXPECT_EQ(platform::lookUp(a->path), platform::Existence::missing);
}

}  // namespace
