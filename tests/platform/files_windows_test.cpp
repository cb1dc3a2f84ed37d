// Files and directories on Windows: bytes kept exactly, the read-only
// attribute for modes, Windows path forms and names outside the ANSI code page.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/scoped_env_windows.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"
#include "util/temp_dir.h"  // tests/util: a temporary directory per test

namespace {

namespace fs = std::filesystem;
using platform::joinPath;
using platform::widen;

// Going through char8_t marks the bytes as UTF-8; a path built from a plain std::string would be
// decoded with the ANSI code page on Windows.
fs::path u8path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// The way back from u8path. path::string() would convert to the ANSI code page instead and could
// not represent every name.
std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A temporary directory whose entries may be read-only: the attribute is
// cleared before it is removed, as nothing else would remove those.
class Scratch {
 public:
  Scratch() = default;
  // The body of a destructor runs before the members are destroyed, so the attributes are reset
  // while dir_ still holds the directory. With ec, a directory that cannot be opened gives an
  // empty walk instead of an exception.
  ~Scratch() {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(u8path(dir_.path()), ec)) {
      SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return dir_.path(); }
  // `name` inside, joined the Windows way.
  std::string operator/(const std::string& name) const { return joinPath(dir_.path(), name); }

 private:
  testutil::TempDir dir_;
};

// For a missing path this returns INVALID_FILE_ATTRIBUTES, which has all bits set, so callers must
// rule it out before testing a single bit.
DWORD attributesOf(const std::string& path) { return GetFileAttributesW(widen(path).c_str()); }

// A missing file would look read-only, as every bit of INVALID_FILE_ATTRIBUTES is set; the
// expectation turns that case into a test failure.
bool isReadOnly(const std::string& path) {
  const DWORD a = attributesOf(path);
  EXPECT_NE(a, INVALID_FILE_ATTRIBUTES) << path;
  return (a & FILE_ATTRIBUTE_READONLY) != 0;
}

// The size Windows records for the file: what is on disk, whatever the
// functions under test read back.
unsigned long long sizeOnDisk(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_TRUE(GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) << path;
  // The high half must be widened before the shift, since shifting a 32-bit DWORD by 32 is
  // undefined. A high half of 1 and a low half of 5 give 4294967301.
  return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Names come back as UTF-8, so they compare directly with the byte strings that the tests pass to
// the functions.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(u8path(dir))) out.insert(utf8(e.path().filename()));
  return out;
}

// Gives 265 bytes: the 256 byte values in order, then 4 bytes of line ends and Ctrl-Z, then the 5
// of "line\n", which would be lost if reading stopped at Ctrl-Z.
std::string everyByte() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  // Line ends and Ctrl-Z, which text mode would change or stop at.
  return s + "\n\r\n\x1a" + "line\n";
}

TEST(FilesWindows, BytesRoundTripUnchanged) {
  Scratch dir;
  // In text mode each "\n" would be written as two bytes, so the last entry would take 6291456
  // bytes on disk instead of 3145728.
  const std::vector<std::string> contents = {everyByte(), "", "\n", std::string(3 << 20, '\n')};
  // The file names repeat, so later rounds overwrite earlier files: the empty string follows 265
  // bytes and must leave a size of 0.
  for (const std::string& data : contents) {
    SCOPED_TRACE(data.size());
    const std::string plain = dir / "plain";
    ASSERT_TRUE(platform::writeFile(plain, data, 0600));
    // Reading back is not enough: a text-mode write and a text-mode read would undo each other's
    // line-end changes. The size on disk exposes that.
    EXPECT_EQ(sizeOnDisk(plain), data.size());
    auto back = platform::readFile(plain);
    ASSERT_TRUE(back) << back.error().text();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
    EXPECT_TRUE(*back == data);

    const std::string atomic = dir / "atomic";
    ASSERT_TRUE(platform::writeFileAtomic(atomic, data, 0600));
    EXPECT_EQ(sizeOnDisk(atomic), data.size());
    back = platform::readFile(atomic);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == data);
  }
}

TEST(FilesWindows, WriteTruncatesAndKeepsTheAttribute) {
  Scratch dir;
  const std::string path = dir / "f";
  ASSERT_TRUE(platform::writeFile(path, "a longer first version", 0600));
  ASSERT_TRUE(platform::writeFile(path, "short", 0400));  // an existing file keeps its attributes
  EXPECT_EQ(*platform::readFile(path), "short");
  EXPECT_FALSE(isReadOnly(path));
}

// Windows has no permission bits: a mode without the owner's write bit makes
// the file read-only, and any other mode leaves it writable.
TEST(FilesWindows, ModesBecomeTheReadOnlyAttribute) {
  struct Case {
    unsigned mode;
    bool readOnly;
  };
  // Only the 0200 bit decides. 0200 alone is writable though it lacks the read bit, while 0500 and
  // 0 lack the write bit and become read-only.
  const Case cases[] = {{0600, false}, {0644, false}, {0200, false}, {0777, false},
                        {0400, true},  {0444, true},  {0500, true},  {0, true}};
  for (const auto& c : cases) {
    // The trace prints the mode in decimal, so 0600 appears as 384.
    SCOPED_TRACE(c.mode);
    // A new directory for each mode, because writeFile leaves the attributes of an existing file
    // alone and "new" would keep those of the round before.
    Scratch dir;
    ASSERT_TRUE(platform::writeFile(dir / "new", "x", c.mode));
    EXPECT_EQ(isReadOnly(dir / "new"), c.readOnly);
    ASSERT_TRUE(platform::writeFileAtomic(dir / "atomic", "x", c.mode));
    EXPECT_EQ(isReadOnly(dir / "atomic"), c.readOnly);
    // Replacing a file gives it the new mode.
    ASSERT_TRUE(platform::writeFile(dir / "replaced", "old", 0600));
    // The old file was made writable, so a read-only result here can come only from the mode
    // passed to the atomic write.
    ASSERT_TRUE(platform::writeFileAtomic(dir / "replaced", "new", c.mode));
    EXPECT_EQ(*platform::readFile(dir / "replaced"), "new");
    EXPECT_EQ(isReadOnly(dir / "replaced"), c.readOnly);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"new", "atomic", "replaced"}));
  }
}

TEST(FilesWindows, AtomicReplaceLeavesNothingBehind) {
  struct Case {
    std::string before;
    std::string after;
  };
  // The replacement is shorter, longer and equally long in turn; the second goes from 0 to 100007
  // bytes. Remains of the old contents or a cut-off write would break the comparison.
  const Case cases[] = {
      {"old contents that are long", "new"},
      {"", "grows\r\n" + std::string(100000, 'g')},
      {"same length", "SAME LENGTH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    Scratch dir;
    const std::string path = dir / "config.json";
    ASSERT_TRUE(platform::writeFile(path, c.before, 0600));
    ASSERT_TRUE(platform::writeFileAtomic(path, c.after, 0600));
    EXPECT_TRUE(*platform::readFile(path) == c.after);
    ASSERT_TRUE(platform::writeFileAtomic(path, c.before, 0600));  // over one written the same way
    EXPECT_TRUE(*platform::readFile(path) == c.before);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"config.json"});
  }
}

TEST(FilesWindows, AtomicFailureLeavesNothingBehind) {
  Scratch dir;
  // As on POSIX, the missing parent directories are not created and the failure counts as not
  // found.
  auto missingDir = platform::writeFileAtomic(dir / "no\\such\\f", "x", 0600);
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(platform::isNotFound(missingDir.error())) << missingDir.error().text();

  // A directory cannot be replaced by a file; it keeps what it holds and the
  // temporary file is removed.
  ASSERT_TRUE(platform::mkdirAll(dir / "target", 0700));
  ASSERT_TRUE(platform::writeFile(dir / "target\\inside", "keep", 0600));
  auto st = platform::writeFileAtomic(dir / "target", "x", 0600);
  ASSERT_FALSE(st);
  // The "rename" prefix shows that the failure came at the replacing step. Just the prefix is
  // compared, as the system's reason follows it.
  EXPECT_EQ(st.error().text().rfind("rename " + (dir / "target") + ": ", 0), 0u) << st.error().text();
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(*platform::readFile(dir / "target\\inside"), "keep");
}

TEST(FilesWindows, MissingAndOtherFailures) {
  Scratch dir;
  ASSERT_TRUE(platform::writeFile(dir / "file", "", 0600));
  struct Case {
    std::string path;
    DWORD code;  // the system error the text must carry
    bool notFound;
  };
  // Windows tells a missing last element from a missing directory on the way, and isNotFound must
  // accept both codes. A directory already fails in open here, whereas on POSIX the read fails.
  const Case cases[] = {
      {dir / "nope", ERROR_FILE_NOT_FOUND, true},
      {dir / "no\\such\\file", ERROR_PATH_NOT_FOUND, true},
      {dir.path(), ERROR_ACCESS_DENIED, false},  // a directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = platform::readFile(c.path);
    ASSERT_FALSE(r);
    // The expected reason comes from systemErrorText, so the test does not fix the system's
    // wording.
    EXPECT_EQ(r.error().text(), "open " + c.path + ": " + platform::systemErrorText(c.code));
    EXPECT_EQ(platform::isNotFound(r.error()), c.notFound);
    EXPECT_EQ(platform::isNotFound(util::Error::wrap("loading", r.error())), c.notFound);
  }
  auto w = platform::writeFile(dir / "no\\such\\file", "x", 0600);
  ASSERT_FALSE(w);
  EXPECT_TRUE(platform::isNotFound(w.error())) << w.error().text();

  EXPECT_EQ(platform::lookUp(dir / "file"), platform::Existence::exists);
  EXPECT_EQ(platform::lookUp(dir.path()), platform::Existence::exists);
  EXPECT_EQ(platform::lookUp(dir / "missing"), platform::Existence::missing);
  EXPECT_EQ(platform::lookUp(dir / "missing\\below"), platform::Existence::missing);
  // Something below a regular file is missing, the same answer as on POSIX.
  EXPECT_EQ(platform::lookUp(dir / "file\\below"), platform::Existence::missing);
}

// Only files on disk are read, and only up to the caller's cap: a pipe or a
// device would block or never end.
TEST(FilesWindows, ReadRefusesWhatIsNoRegularFileAndWhatIsTooLarge) {
  Scratch dir;
  ASSERT_TRUE(platform::writeFile(dir / "big", std::string(1000, 'x'), 0600));
  // The test holds the server end open and writes nothing, so a client can open the pipe but a
  // read from it would wait.
  const HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\vellum-files-test", PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  // CreateNamedPipeW signals failure with INVALID_HANDLE_VALUE, not with a null handle.
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const struct {
    std::string path;
    std::size_t cap;
    std::string want;  // empty: reads
  } cases[] = {
      {"NUL", platform::kMaxFileBytes, "read NUL: not a regular file"},
      {"\\\\.\\pipe\\vellum-files-test", platform::kMaxFileBytes,
       "read \\\\.\\pipe\\vellum-files-test: not a regular file"},
      {dir / "big", 999, "read " + (dir / "big") + ": larger than 999 bytes"},
      {dir / "big", 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = platform::readFile(c.path, c.cap);
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
  }
  // The pipe has to stay open until the loop is done, as its name disappears with the last handle.
  CloseHandle(pipe);
}

TEST(FilesWindows, MkdirAll) {
  Scratch dir;
  struct Case {
    std::string path;
    std::string check;  // a directory that must exist afterwards
  };
  // The cases share one directory and run in order; the repeated path relies on the first having
  // made it. The substr cases rely on a temporary path that begins with a drive letter.
  const Case cases[] = {
      {dir / "a\\b\\c", dir / "a\\b\\c"},
      {dir / "a\\b\\c", dir / "a\\b\\c"},  // already there
      {dir / "t\\", dir / "t"},
      {dir.path() + "/fwd/slashes", dir / "fwd\\slashes"},
      {dir / "mixed/x\\y", dir / "mixed\\x\\y"},
      {dir / "dots\\.\\in\\..\\between", dir / "dots\\between"},
      // The long-path form: "\\?\" then the drive, a volume never created.
      {"\\\\?\\" + (dir / "long\\form"), dir / "long\\form"},
      {dir.path().substr(0, 3), dir.path().substr(0, 3)},  // the drive's root: "C:\"
      {dir.path().substr(0, 2), dir.path().substr(0, 2)},  // "C:", its current directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = platform::mkdirAll(c.path, 0700);
    ASSERT_TRUE(st) << st.error().text();
    const DWORD a = attributesOf(c.check);
    ASSERT_NE(a, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(a & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // 0700 includes the owner's write bit, so no directory may come out read-only.
    EXPECT_EQ(a & FILE_ATTRIBUTE_READONLY, 0u);
  }

  ASSERT_TRUE(platform::writeFile(dir / "file", "", 0600));
  auto st = platform::mkdirAll(dir / "file\\sub", 0700);
  ASSERT_FALSE(st);
  // The text names the file that is in the way rather than the directory requested below it.
  EXPECT_EQ(st.error().text(), "mkdir " + (dir / "file") + ": not a directory");

  // Volumes that are not there fail with the system's reason for the first
  // directory that could not be made, and nothing is made elsewhere.
  struct Failing {
    std::string path;
    std::string first;
  };
  // In a network path the server and share form the volume, so "a" is the first directory that
  // mkdirAll can try to make.
  std::vector<Failing> failing = {
      {"\\\\vellum-no-such-server\\share\\a\\b", "\\\\vellum-no-such-server\\share\\a"},
  };
  // Looks from Y down to E for a letter with no volume and takes the first one found. If all are
  // in use, only the network path is tested.
  for (char drive = 'Y'; drive > 'D'; --drive) {
    const std::string root = std::string(1, drive) + ":\\";
    if (GetDriveTypeW(widen(root).c_str()) == DRIVE_NO_ROOT_DIR) {
      failing.push_back({root + "a\\b", root + "a"});
      break;
    }
  }
  for (const auto& c : failing) {
    SCOPED_TRACE(c.path);
    auto bad = platform::mkdirAll(c.path, 0700);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().rfind("mkdir " + c.first + ": ", 0), 0u) << bad.error().text();
  }
}

TEST(FilesWindows, DirName) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The volume stays whole: "C:\a" gives "C:\" and a share's top level keeps its final backslash.
  // "C:a" is relative to the drive's current directory, hence "C:.". Repeated separators count as
  // one, and those that remain keep their style, as in "c:/a".
  const Case cases[] = {
      {"C:\\a\\b", "C:\\a"},
      {"C:\\a\\b\\", "C:\\a"},
      {"C:\\a\\\\b", "C:\\a"},
      {"C:\\a", "C:\\"},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"C:a", "C:."},
      {"c:/a/b", "c:/a"},
      {"\\\\server\\share\\x", "\\\\server\\share\\"},
      {"\\\\server\\share\\x\\y", "\\\\server\\share\\x"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\"},
      {"\\a", "\\"},
      {"\\", "\\"},
      {"a\\b", "a"},
      {"a/b", "a"},
      {"a\\b/c", "a\\b"},
      {"file", "."},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::dirName(c.in), c.want) << c.in;
}

// Pins the form of the generated part: exactly 12 characters, lower-case letters and digits.
bool isRandomPart(const std::string& s) {
  return s.size() == 12 && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
}

TEST(FilesWindows, CreateTemp) {
  Scratch dir;
  // GetTempPathW reads TMP first.
  wintest::ScopedEnv tmp("TMP", dir.path());
  struct Case {
    std::string pattern;
    std::string prefix;
    std::string suffix;
  };
  // The random part takes the place of the star, or is appended when there is none, so "no-star"
  // has an empty suffix.
  const Case cases[] = {
      {"vellum-*.txt", "vellum-", ".txt"},
      {"*", "", ""},
      {"no-star", "no-star", ""},
      {"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87-*-\xe6\x97\xa5", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87-", "-\xe6\x97\xa5"},
  };
  // Kept across all patterns: 4 patterns made twice give 8 different paths, and the directory must
  // hold exactly as many entries at the end.
  std::set<std::string> made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    for (int i = 0; i < 2; ++i) {
      auto t = platform::createTemp(c.pattern);
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_TRUE(made.insert(t->path).second) << "a name came twice: " << t->path;
      EXPECT_EQ(platform::dirName(t->path), dir.path());
      const std::string name = utf8(u8path(t->path).filename());
      // Sizes are in UTF-8 bytes: "vellum-*.txt" gives 7 + 12 + 4 = 23, and the non-ASCII pattern
      // 9 + 12 + 4 = 25.
      ASSERT_EQ(name.size(), c.prefix.size() + 12 + c.suffix.size()) << name;
      EXPECT_EQ(name.substr(0, c.prefix.size()), c.prefix);
      EXPECT_TRUE(isRandomPart(name.substr(c.prefix.size(), 12))) << name;
      EXPECT_EQ(name.substr(c.prefix.size() + 12), c.suffix);
      EXPECT_FALSE(isReadOnly(t->path));

      const std::string data = everyByte();
      // The descriptor from createTemp must be in binary mode too, or the line ends among these
      // 265 bytes would grow on disk.
      ASSERT_TRUE(platform::writeAll(t->fd, data, t->path));
      ASSERT_TRUE(platform::closeFile(t->fd, t->path));
      EXPECT_EQ(sizeOnDisk(t->path), data.size());
      EXPECT_TRUE(*platform::readFile(t->path) == data);
    }
  }
  EXPECT_EQ(entries(dir.path()).size(), made.size());

  // Only the last "*" is replaced, and Windows allows no "*" in a name.
  auto bad = platform::createTemp("a*b*c");
  ASSERT_FALSE(bad);
  const std::string text = bad.error().text();
  // The 12 random characters sit between "a*b" and "c", so the text is checked from both ends and
  // the middle is left out.
  EXPECT_EQ(text.rfind("open " + (dir / "a*b"), 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("c: " + platform::systemErrorText(ERROR_INVALID_NAME))) << text;
}

TEST(FilesWindows, RemoveFile) {
  Scratch dir;
  ASSERT_TRUE(platform::writeFile(dir / "plain", "x", 0600));
  // Windows refuses to delete a file with the read-only attribute, so removeFile has to deal with
  // the attribute as well.
  ASSERT_TRUE(platform::writeFile(dir / "read-only", "x", 0400));
  // Without the attribute really set, the removal below would prove nothing about read-only files.
  ASSERT_TRUE(isReadOnly(dir / "read-only"));
  // The last name was not created: removing what does not exist must pass quietly.
  for (const std::string name : {"plain", "read-only", "never-there"}) {
    platform::removeFile(dir / name);
    EXPECT_EQ(platform::lookUp(dir / name), platform::Existence::missing) << name;
  }
  EXPECT_TRUE(entries(dir.path()).empty());
}

// Names outside the ANSI code page reach the file system as they are.
TEST(FilesWindows, NonAsciiNames) {
  Scratch dir;
  const std::string folder = "\xd0\xba\xd0\xb0\xd1\x82\xd0\xb0\xd0\xbb\xd0\xbe\xd0\xb3 \xe5\xad\x90";  // "каталог 子"
  // The emoji lies beyond U+FFFF, so it takes four bytes in UTF-8 and a surrogate pair in the wide
  // name.
  const std::string file = "Zo\xc3\xab-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80.txt";  // "Zoë-日本-😀.txt"
  const std::string sub = joinPath(dir / folder, "\xc3\xa9t\xc3\xa9");                  // "été"
  ASSERT_TRUE(platform::mkdirAll(sub, 0700));
  const std::string path = joinPath(sub, file);
  ASSERT_TRUE(platform::writeFile(path, "first", 0600));
  EXPECT_EQ(*platform::readFile(path), "first");
  ASSERT_TRUE(platform::writeFileAtomic(path, "second", 0600));
  EXPECT_EQ(*platform::readFile(path), "second");
  EXPECT_EQ(platform::lookUp(path), platform::Existence::exists);
  // Splitting at separator bytes is sound in UTF-8, because the bytes of a non-ASCII character are
  // all 0x80 or above and cannot be mistaken for a slash or backslash.
  EXPECT_EQ(platform::dirName(path), sub);

  // The listing comes from the file system library, so a name stored in the wrong encoding would
  // differ here even if the functions under test agreed with each other.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{folder});
  EXPECT_EQ(entries(sub), std::set<std::string>{file});
  platform::removeFile(path);
  EXPECT_EQ(platform::lookUp(path), platform::Existence::missing);
}

}  // namespace
