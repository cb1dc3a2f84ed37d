// Files and directories on Windows: bytes kept exactly, the read-only
// attribute for modes, the access list of a private mode, Windows path forms
// (long ones too) and names outside the ANSI code page, and a replace that
// waits for a file another program holds open.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/files_windows.h"
#include "platform/lock.h"
#include "platform/private_security_windows.h"
#include "platform/security_windows.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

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
  testutil::ScopedEnv tmp("TMP", dir.path());
  struct Case {
    std::string pattern;
    std::string prefix;
    std::string suffix;
  };
  const Case cases[] = {
      {"vellum-*.txt", "vellum-", ".txt"},
      {"*", "", ""},
      {"no-star", "no-star", ""},
      {"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87-*-\xe6\x97\xa5", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87-", "-\xe6\x97\xa5"},
  };
  std::set<std::string> made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    for (int i = 0; i < 2; ++i) {
      auto t = platform::createTemp(c.pattern);
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_TRUE(made.insert(t->path).second) << "a name came twice: " << t->path;
      EXPECT_EQ(platform::dirName(t->path), dir.path());
      const std::string name = utf8(u8path(t->path).filename());
      ASSERT_EQ(name.size(), c.prefix.size() + 12 + c.suffix.size()) << name;
      EXPECT_EQ(name.substr(0, c.prefix.size()), c.prefix);
      EXPECT_TRUE(isRandomPart(name.substr(c.prefix.size(), 12))) << name;
      EXPECT_EQ(name.substr(c.prefix.size() + 12), c.suffix);
      EXPECT_FALSE(isReadOnly(t->path));

      const std::string data = everyByte();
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

// The access lists of private modes, read back through real handles.

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "(none)";
  std::string out = platform::narrow(text);
  LocalFree(text);
  return out;
}

std::string me() {
  auto user = platform::currentUserSid();
  EXPECT_TRUE(user) << user.error().text();
  return user ? sidText(user->get()) : "";
}

const std::string kSystem = "S-1-5-18";

// One entry of an access list, as the system gives it.
struct Entry {
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  std::string sid;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entriesOf(PACL dacl) {
  std::vector<Entry> out;
  if (dacl == nullptr) return out;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      ADD_FAILURE() << "GetAce " << i;
      continue;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    Entry e{header->AceType, header->AceFlags, 0, ""};
    // Allowing and denying entries share one layout.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      e.mask = allowed->Mask;
      e.sid = sidText(&allowed->SidStart);
    }
    out.push_back(e);
  }
  return out;
}

struct ReadBack {
  std::string owner;
  std::vector<Entry> dacl;
  std::string sddl;  // the access list alone, for messages and comparisons
};

// The owner and access list of the entry at `path` (a file or a directory),
// as GetSecurityInfo reads them through a handle of its own.
ReadBack readBack(const std::string& path) {
  ReadBack out;
  const HANDLE h = CreateFileW(platform::widenPath(path).c_str(), READ_CONTROL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path << ": " << platform::systemErrorText(GetLastError());
  if (h == INVALID_HANDLE_VALUE) return out;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD err = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                    nullptr, &dacl, nullptr, &sd);
  CloseHandle(h);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  if (err != ERROR_SUCCESS) return out;
  out.owner = sidText(owner);
  out.dacl = entriesOf(dacl);
  LPWSTR text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out.sddl = platform::narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// This user and SYSTEM alone, each allowed full control, owned by this user,
// and nothing inherited from the folder. (Wine keeps an entry's access as
// Unix permission bits and rebuilds the list from them, so it cannot show
// the protection itself, nor the order of the entries; the descriptor given
// is checked for those below.)
void expectPrivate(const std::string& path) {
  SCOPED_TRACE(path);
  const ReadBack got = readBack(path);
  EXPECT_EQ(got.owner, me());
  std::set<std::string> sids;
  for (const Entry& e : got.dacl) {
    EXPECT_EQ(e.type, ACCESS_ALLOWED_ACE_TYPE) << got.sddl;
    EXPECT_EQ(e.flags & INHERITED_ACE, 0) << got.sddl;
    EXPECT_EQ(e.mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << got.sddl;
    sids.insert(e.sid);
  }
  EXPECT_EQ(got.dacl.size(), 2u) << got.sddl;
  EXPECT_EQ(sids, (std::set<std::string>{me(), kSystem})) << got.sddl;
}

TEST(PrivateSecurityWindows, TheDescriptorGiven) {
  struct Case {
    platform::PrivateEntry entry;
    BYTE flags;  // of both entries
  };
  const Case cases[] = {
      {platform::PrivateEntry::file, 0},
      // A folder passes its entries on to what is made inside.
      {platform::PrivateEntry::directory, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    auto made = platform::privateSecurity(c.entry);
    ASSERT_TRUE(made) << made.error().text();
    // Moving it keeps what the attributes point to.
    const platform::PrivateSecurity security = std::move(*made);
    const SECURITY_ATTRIBUTES* sa = security.attributes();
    EXPECT_EQ(sa->nLength, sizeof *sa);
    EXPECT_FALSE(sa->bInheritHandle);
    ASSERT_EQ(sa->lpSecurityDescriptor, security.descriptor());
    ASSERT_TRUE(IsValidSecurityDescriptor(security.descriptor()));

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(security.descriptor(), &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inheritable entries of the folder would be added";
    EXPECT_NE(control & SE_DACL_PRESENT, 0);
    PSID owner = nullptr;
    BOOL defaulted = TRUE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(security.descriptor(), &owner, &defaulted));
    EXPECT_EQ(sidText(owner), me());
    BOOL present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(security.descriptor(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr);  // a NULL DACL would let everyone in
    const std::vector<Entry> want = {{ACCESS_ALLOWED_ACE_TYPE, c.flags, FILE_ALL_ACCESS, me()},
                                     {ACCESS_ALLOWED_ACE_TYPE, c.flags, FILE_ALL_ACCESS, kSystem}};
    EXPECT_TRUE(entriesOf(dacl) == want);
  }

  struct Mode {
    unsigned mode;
    bool isPrivate;
  };
  const Mode modes[] = {{0600, true},  {0700, true},  {0400, true},  {0500, true},  {0, true},
                        {0640, false}, {0644, false}, {0604, false}, {0755, false}, {0770, false}};
  for (const auto& m : modes) EXPECT_EQ(platform::isPrivateMode(m.mode), m.isPrivate) << m.mode;
}

// Every file and folder made with a private mode has that list from the
// start; a replaced file gets it even where the old one had the folder's.
// Other modes leave the list to the folder, as before.
TEST(FilesWindows, PrivateModesGetAnAccessListOfTheirOwn) {
  Scratch dir;
  // What the folder gives an entry made without a list of its own.
  const HANDLE plainFile = CreateFileW(widen(dir / "plain-file").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(plainFile, INVALID_HANDLE_VALUE);
  CloseHandle(plainFile);
  ASSERT_TRUE(CreateDirectoryW(widen(dir / "plain-dir").c_str(), nullptr));
  const ReadBack inheritedFile = readBack(dir / "plain-file");
  const ReadBack inheritedDir = readBack(dir / "plain-dir");

  ASSERT_TRUE(platform::writeFile(dir / "written", "x", 0600));
  ASSERT_TRUE(platform::writeFileAtomic(dir / "atomic", "x", 0600));
  ASSERT_TRUE(platform::writeFile(dir / "replaced", "old", 0644));
  ASSERT_TRUE(readBack(dir / "replaced").sddl == inheritedFile.sddl);
  ASSERT_TRUE(platform::writeFileAtomic(dir / "replaced", "new", 0600));
  ASSERT_TRUE(platform::mkdirAll(dir / "vellum\\trust", 0700));
  testutil::ScopedEnv tmp("TMP", dir.path());
  auto temp = platform::createTemp("vellum-*");
  ASSERT_TRUE(temp) << temp.error().text();
  ASSERT_TRUE(platform::closeFile(temp->fd, temp->path));
  {
    auto lock = platform::FileLock::acquire(dir / "vellum\\lock", std::chrono::milliseconds(0));
    ASSERT_TRUE(lock) << lock.error().text();
  }
  ASSERT_NE(inheritedFile.sddl, readBack(dir / "written").sddl) << "the folder's list is private already";
  for (const std::string& path : {dir / "written", dir / "atomic", dir / "replaced", dir / "vellum",
                                  dir / "vellum\\trust", temp->path, dir / "vellum\\lock"}) {
    expectPrivate(path);
  }
  EXPECT_EQ(*platform::readFile(dir / "replaced"), "new");
  platform::removeFile(temp->path);

  ASSERT_TRUE(platform::writeFile(dir / "shared", "x", 0644));
  ASSERT_TRUE(platform::writeFileAtomic(dir / "shared-atomic", "x", 0644));
  ASSERT_TRUE(platform::mkdirAll(dir / "shared-dir\\below", 0755));
  for (const std::string& path : {dir / "shared", dir / "shared-atomic"}) {
    EXPECT_EQ(readBack(path).sddl, inheritedFile.sddl) << path;
  }
  for (const std::string& path : {dir / "shared-dir", dir / "shared-dir\\below"}) {
    EXPECT_EQ(readBack(path).sddl, inheritedDir.sddl) << path;
  }
  // A directory that is there already keeps its list, as an existing POSIX
  // directory keeps its mode; so does a file rewritten in place.
  ASSERT_TRUE(platform::mkdirAll(dir / "plain-dir", 0700));
  EXPECT_EQ(readBack(dir / "plain-dir").sddl, inheritedDir.sddl);
  ASSERT_TRUE(platform::writeFile(dir / "plain-file", "x", 0600));
  EXPECT_EQ(readBack(dir / "plain-file").sddl, inheritedFile.sddl);
}

// The "\\?\" form by hand, for checks that must not go through the code
// under test: `path` is absolute.
std::wstring verbatim(const std::string& path) {
  std::wstring w = widen(path);
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  return L"\\\\?\\" + w;
}

// The names in the directory `dir`, listed through the "\\?\" form (the C++
// library's directory listing takes no long paths).
std::set<std::string> longEntries(const std::string& dir) {
  std::set<std::string> out;
  WIN32_FIND_DATAW found{};
  const HANDLE h = FindFirstFileW((verbatim(dir) + L"\\*").c_str(), &found);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << dir;
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    const std::string name = platform::narrow(found.cFileName);
    if (name != "." && name != "..") out.insert(name);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return out;
}

// Paths longer than MAX_PATH reach the system in the "\\?\" form, whatever
// separators and "." or ".." parts they were written with. (Wine takes long
// paths in the plain form as well, so it shows that the long form works, not
// that the plain one would fail on Windows.)
TEST(FilesWindows, LongPaths) {
  Scratch dir;
  std::vector<std::string> parts;
  for (char c = 'a'; c < 'f'; ++c) parts.emplace_back(60, c);
  std::string deep = dir.path();
  for (const std::string& part : parts) deep = joinPath(deep, part);
  ASSERT_GT(widen(deep).size(), static_cast<std::size_t>(MAX_PATH));
  // The same folder written with "/", "." and "..".
  const std::string winding = dir.path() + "/" + parts[0] + "/./" + parts[1] + "/../" + parts[1] + "/" + parts[2] +
                              "/./" + parts[3] + "/" + parts[4];

  const std::string file = joinPath(deep, "config.json");
  const std::string windingFile = winding + "/config.json";
  ASSERT_TRUE(platform::mkdirAll(winding, 0700));
  const DWORD attrs = GetFileAttributesW(verbatim(deep).c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attrs & FILE_ATTRIBUTE_DIRECTORY, 0u);
  expectPrivate(deep);
  ASSERT_TRUE(platform::mkdirAll(deep, 0700));  // there already

  ASSERT_TRUE(platform::writeFile(file, "first", 0600));
  EXPECT_EQ(*platform::readFile(windingFile), "first");
  ASSERT_TRUE(platform::writeFileAtomic(windingFile, everyByte(), 0600));
  EXPECT_TRUE(*platform::readFile(file) == everyByte());
  expectPrivate(file);
  EXPECT_EQ(platform::lookUp(file), platform::Existence::exists);
  EXPECT_EQ(platform::lookUp(joinPath(deep, "missing")), platform::Existence::missing);
  auto touched = platform::touch(windingFile);
  EXPECT_TRUE(touched) << touched.error().text();
  auto changed = platform::modificationTime(windingFile);
  EXPECT_TRUE(changed) << changed.error().text();
  {
    auto lock = platform::FileLock::acquire(joinPath(deep, "lock"), std::chrono::milliseconds(0));
    ASSERT_TRUE(lock) << lock.error().text();
  }
  EXPECT_EQ(longEntries(deep), (std::set<std::string>{"config.json", "lock"}));
  for (const std::string name : {"config.json", "lock"}) {
    platform::removeFile(joinPath(deep, name));
    EXPECT_EQ(GetFileAttributesW(verbatim(joinPath(deep, name)).c_str()), INVALID_FILE_ATTRIBUTES);
  }
  // What a long path that cannot be written names is still in the error.
  auto missing = platform::readFile(joinPath(deep, "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + joinPath(deep, "missing") + ": " + platform::systemErrorText(ERROR_FILE_NOT_FOUND));

  for (std::string level = deep; level != dir.path(); level = platform::dirName(level)) {
    EXPECT_TRUE(RemoveDirectoryW(verbatim(level).c_str())) << level;
  }
}

// Without a temporary directory, createTemp fails rather than make its file
// in the current directory.
TEST(FilesWindows, CreateTempNeedsATemporaryDirectory) {
  Scratch dir;
  wchar_t saved[MAX_PATH + 1];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH + 1, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(widen(dir.path()).c_str()));
  // GetTempPathW takes no %TMP% longer than MAX_PATH.
  testutil::ScopedEnv tmp("TMP", "C:\\" + std::string(300, 't'));
  auto made = platform::createTemp("vellum-*");
  SetCurrentDirectoryW(saved);
  ASSERT_FALSE(made) << made->path;
  const std::string prefix = "open vellum-*: cannot find the temporary directory (%TMP%, %TEMP%): ";
  const std::string text = made.error().text();
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_GT(text.size(), prefix.size()) << "the system's reason";
  EXPECT_TRUE(entries(dir.path()).empty());
}

// A second handle on the target without FILE_SHARE_DELETE, as an antivirus
// scanner or the indexer opens a file: while it is open, the target cannot
// be replaced.
HANDLE holdOpen(const std::string& path) {
  return CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

using std::chrono::milliseconds;

// Short sleeps with growing gaps; the last may be cut short by the limit.
void expectGrowingGaps(const std::vector<milliseconds>& gaps) {
  ASSERT_FALSE(gaps.empty());
  EXPECT_LE(gaps.front(), milliseconds(10));
  for (std::size_t i = 1; i + 1 < gaps.size(); ++i) EXPECT_GE(gaps[i], gaps[i - 1]) << i;
  for (const milliseconds gap : gaps) {
    EXPECT_GT(gap, milliseconds(0));
    EXPECT_LE(gap, milliseconds(250));
  }
}

TEST(FilesWindows, AtomicReplaceWaitsForAHolderThatLetsGo) {
  Scratch dir;
  const std::string path = dir / "config.json";
  ASSERT_TRUE(platform::writeFile(path, "old", 0600));
  const HANDLE held = holdOpen(path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The holder lets go about 200 ms after the first try failed, on a thread
  // of its own.
  std::promise<void> firstFailure;
  std::thread holder([&held, failed = firstFailure.get_future()] {
    failed.wait();
    std::this_thread::sleep_for(milliseconds(200));
    CloseHandle(held);
  });
  std::vector<milliseconds> gaps;
  platform::BusyWait wait;
  // The real clock and sleep, but a limit that no slow machine reaches.
  wait.limit = std::chrono::minutes(1);
  const auto realSleep = wait.sleep;
  wait.sleep = [&](milliseconds gap) {
    if (gaps.empty()) firstFailure.set_value();
    gaps.push_back(gap);
    realSleep(gap);
  };
  auto st = platform::writeFileAtomic(path, "new", 0600, wait);
  if (gaps.empty()) firstFailure.set_value();  // let the thread end either way
  holder.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*platform::readFile(path), "new");
  expectGrowingGaps(gaps);
  expectPrivate(path);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"config.json"});
}

TEST(FilesWindows, AtomicReplaceGivesUpAfterTheLimit) {
  Scratch dir;
  const std::string path = dir / "config.json";
  ASSERT_TRUE(platform::writeFile(path, "old", 0600));
  const HANDLE held = holdOpen(path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // What the system says when the held file is replaced.
  ASSERT_TRUE(platform::writeFile(dir / "probe", "x", 0600));
  ASSERT_FALSE(MoveFileExW(widen(dir / "probe").c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING));
  const DWORD code = GetLastError();
  ASSERT_TRUE(code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) << code;
  platform::removeFile(dir / "probe");

  // A clock that moves only when slept on: the whole wait passes at once.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto now = start;
  std::vector<milliseconds> gaps;
  platform::BusyWait wait;
  wait.now = [&] { return now; };
  wait.sleep = [&](milliseconds gap) {
    gaps.push_back(gap);
    now += gap;
  };
  auto st = platform::writeFileAtomic(path, "new", 0600, wait);
  CloseHandle(held);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "rename " + path + ": " + platform::systemErrorText(code));
  // It gave up once the limit had passed, and not before.
  EXPECT_EQ(now - start, wait.limit);
  EXPECT_GE(wait.limit, milliseconds(1000));
  expectGrowingGaps(gaps);
  EXPECT_GE(gaps.size(), 5u);
  EXPECT_EQ(*platform::readFile(path), "old");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"config.json"});

  // A directory in the way is refused at once: no program lets go of that.
  gaps.clear();
  ASSERT_TRUE(platform::mkdirAll(dir / "folder", 0700));
  st = platform::writeFileAtomic(dir / "folder", "new", 0600, wait);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("rename " + (dir / "folder") + ": ", 0), 0u) << st.error().text();
  EXPECT_TRUE(gaps.empty());
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"config.json", "folder"}));
}

}  // namespace
