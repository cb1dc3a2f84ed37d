#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/fault_points.h"
#include "platform/files.h"
#include "platform/files_windows.h"
#include "platform/path_error_windows.h"
#include "platform/private_security_windows.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"

namespace platform {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The length of the volume at the start of `path`: "C:" (2), "\\server\share"
// (up to the separator after the share), or 0.
std::size_t volumeLength(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  // For "\\server\share\dir" the server ends at index 8 and the share at 14, so the result is 14
  // and the rest is "\dir".
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    // \\server\share: the share ends at the next separator after the server's.
    std::size_t i = 2;
    while (i < path.size() && !isSeparator(path[i])) ++i;
    // A server without a share is all volume; nothing is left to split.
    if (i >= path.size()) return path.size();
    ++i;
    while (i < path.size() && !isSeparator(path[i])) ++i;
    return i;
  }
  return 0;
}

// A volume and its root ("C:", "C:\\", "\\\\server\\share\\", "\\") are never created.
bool isVolumeRoot(const std::string& path) {
  // True when nothing but one separator follows the volume. With no volume the length is 0, so the
  // empty path and a lone separator count too.
  const std::size_t vol = volumeLength(path);
  return path.size() == vol || (path.size() == vol + 1 && isSeparator(path[vol]));
}

// Closes a handle when it leaves scope.
class Handle final {
 public:
  // Takes ownership: the handle must not be closed elsewhere. Copying is deleted because two
  // owners would close it twice.
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Windows calls differ in how they report failure, some with INVALID_HANDLE_VALUE and some with
  // null, so both count as no handle.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Closes now; false (with GetLastError set) when that fails.
  bool close() {
    const HANDLE h = h_;
    // Cleared before the close, so the destructor does not close the handle again, even when
    // CloseHandle fails.
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

util::Status writeHandle(HANDLE h, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // needs at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, chunk, &n, nullptr))
      return util::fail(pathError("write", path, GetLastError()));
    // Advances by what was written, not by `chunk`, so a short write continues where it stopped.
    done += n;
  }
  return {};
}

// Windows knows no permission bits; a mode without the owner's write bit
// makes the file read-only. A private mode becomes an access list of the
// file's own (private_security_windows.h); any other leaves access control
// to the directory.
DWORD attributesFor(unsigned mode) { return (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY; }

// The security descriptor a new entry made with `mode` gets, or none (the
// folder's inherited one).
util::Result<std::optional<PrivateSecurity>> securityFor(unsigned mode, PrivateEntry entry) {
  if (!isPrivateMode(mode)) return std::optional<PrivateSecurity>();
  VELLUM_TRY_ASSIGN(auto security, privateSecurity(entry));
  return std::optional<PrivateSecurity>(std::move(security));
}

SECURITY_ATTRIBUTES* attributesOf(const std::optional<PrivateSecurity>& security) {
  return security ? security->attributes() : nullptr;
}

bool isBusy(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
}

// An access denial that waiting cannot end: a directory is never replaced by
// a file, and a read-only file not until someone clears the attribute.
bool deniedForGood(DWORD err, const std::wstring& target) {
  if (err != ERROR_ACCESS_DENIED) return false;
  const DWORD attrs = GetFileAttributesW(target.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0;
}

// Calls `attempt` (which returns ERROR_SUCCESS or the failure's code) until
// it succeeds, fails otherwise than busy, or `wait.limit` has passed; returns
// its last result.
DWORD whileBusy(const BusyWait& wait, const std::wstring& target, const std::function<DWORD()>& attempt) {
  using std::chrono::milliseconds;
  const auto start = wait.now();
  milliseconds gap{5};
  for (;;) {
    const DWORD err = attempt();
    if (err == ERROR_SUCCESS || !isBusy(err) || deniedForGood(err, target)) return err;
    const auto waited = std::chrono::duration_cast<milliseconds>(wait.now() - start);
    if (waited >= wait.limit) return err;
    wait.sleep(std::min(gap, wait.limit - waited));
    gap = std::min(gap * 2, milliseconds{250});
  }
}

std::string randomName(std::size_t n) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  // sizeof counts the terminating null of kChars; subtracting 1 leaves the 36 letters and digits.
  for (std::size_t i = 0; i < n; ++i) s += kChars[rd() % (sizeof kChars - 1)];
  return s;
}

}  // namespace

bool isNotFound(const util::Error& e) { return e.find<NotFound>() != nullptr; }

util::Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  // Sharing delete lets another process replace the file while we read it,
  // as a rename over it would on POSIX.
  Handle h(CreateFileW(widenPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return util::fail(pathError("open", path, GetLastError()));
  // A pipe or a device (CON, NUL, COM1) would block or never end.
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return util::fail("read " + path + ": not a regular file");
  const auto tooLarge = [&] {
    return util::Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
  };
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return util::fail(pathError("read", path, GetLastError()));
  if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes) return util::fail(tooLarge());
  std::string data;
  data.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return util::fail(pathError("read", path, GetLastError()));
    if (n == 0) break;
    // The file may grow while it is read.
    if (data.size() + n > maxBytes) return util::fail(tooLarge());
    data.append(buf, n);
  }
  return data;
}

util::Status writeAll(int fd, const std::string& data, const std::string& path) {
  // The handle is only borrowed from the descriptor, so it is not wrapped in Handle, which would
  // close it under the caller.
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return util::fail(pathError("write", path, ERROR_INVALID_HANDLE));
  return writeHandle(h, data, path);
}

util::Status closeFile(int fd, const std::string& path) {
  // _doserrno holds the Windows error code behind errno, the kind of code pathError expects.
  // Closing the descriptor closes its handle as well.
  if (_close(fd) != 0) return util::fail(pathError("close", path, static_cast<DWORD>(_doserrno)));
  return {};
}

util::Status writeFile(const std::string& path, const std::string& data, unsigned mode) {
  auto security = securityFor(mode, PrivateEntry::file);
  if (!security) return util::failWrap("open " + path, security.error());
  // OPEN_ALWAYS and an explicit truncation: an existing file keeps its
  // attributes and access list, as an existing POSIX file keeps its mode.
  const std::wstring wpath = widenPath(path);
  Handle h(CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, attributesOf(*security),
                       OPEN_ALWAYS, attributesFor(mode), nullptr));
  if (!h.valid()) return util::fail(pathError("open", path, GetLastError()));
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  if (!SetEndOfFile(h.get())) return util::fail(pathError("truncate", path, GetLastError()));
  VELLUM_TRY(writeHandle(h.get(), data, path));
  if (!h.close()) return util::fail(pathError("close", path, GetLastError()));
  // Set again once the file is whole, as writeFileAtomic sets it: where a
  // file system keeps permission bits alone (Wine's), the access list given
  // at creation overrides the attribute given with it.
  if (created && attributesFor(mode) == FILE_ATTRIBUTE_READONLY &&
      !SetFileAttributesW(wpath.c_str(), FILE_ATTRIBUTE_READONLY)) {
    return util::fail(pathError("chmod", path, GetLastError()));
  }
  return {};
}

util::Status writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  return writeFileAtomic(path, data, mode, BusyWait{});
}

util::Status writeFileAtomic(const std::string& path, const std::string& data, unsigned mode, const BusyWait& wait) {
  // The temporary file is made with the target's access list, since the move
  // keeps the list it has: a private file never exists under the folder's.
  auto security = securityFor(mode, PrivateEntry::file);
  if (!security) return util::failWrap("open " + path, security.error());
  std::wstring wtmp;
  std::string tmp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = path + ".tmp-" + randomName(6);
    wtmp = widenPath(tmp);
    raw = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, attributesOf(*security), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    if (raw == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return util::fail(pathError("open", path, GetLastError()));
    }
  }
  if (raw == INVALID_HANDLE_VALUE) return util::fail("open " + path + ": too many name collisions");
  Handle h(raw);
  auto cleanup = [&](util::Error e) -> util::Status {
    if (h.valid()) h.close();
    DeleteFileW(wtmp.c_str());
    return util::fail(std::move(e));
  };
  if (auto st = writeHandle(h.get(), data, tmp); !st) return cleanup(st.error());
  atomicReplaceStep(AtomicReplaceStep::written, path);
  if (!FlushFileBuffers(h.get())) return cleanup(pathError("sync", tmp, GetLastError()));
  atomicReplaceStep(AtomicReplaceStep::synced, path);
  if (!h.close()) return cleanup(pathError("close", tmp, GetLastError()));
  if (attributesFor(mode) == FILE_ATTRIBUTE_READONLY && !SetFileAttributesW(wtmp.c_str(), FILE_ATTRIBUTE_READONLY)) {
    return cleanup(pathError("chmod", tmp, GetLastError()));
  }
  // Write-through: the move itself is on disk when the call returns.
  const std::wstring wpath = widenPath(path);
  const DWORD err = whileBusy(wait, wpath, [&]() -> DWORD {
    return MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? ERROR_SUCCESS
               : GetLastError();
  });
  if (err != ERROR_SUCCESS) {
    SetFileAttributesW(wtmp.c_str(), FILE_ATTRIBUTE_NORMAL);
    return cleanup(pathError("rename", path, err));
  }
  atomicReplaceStep(AtomicReplaceStep::renamed, path);
  return {};
}

namespace {

// Every directory made gets `security`, as every one made on POSIX gets the
// mode; those that exist are left as they are.
util::Status makeDirectories(const std::string& path, SECURITY_ATTRIBUTES* security) {
  const std::wstring wpath = widenPath(path);
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return util::fail("mkdir " + path + ": not a directory");
  }
  const std::string parent = dirName(path);
  if (parent != path && parent != "." && !isVolumeRoot(parent)) {
    VELLUM_TRY(makeDirectories(parent, security));
  }
  if (!CreateDirectoryW(wpath.c_str(), security) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return util::fail(pathError("mkdir", path, GetLastError()));
  }
  return {};
}

}  // namespace

util::Status mkdirAll(const std::string& path, unsigned mode) {
  auto security = securityFor(mode, PrivateEntry::directory);
  if (!security) return util::failWrap("mkdir " + path, security.error());
  return makeDirectories(path, attributesOf(*security));
}

Existence lookUp(const std::string& path) {
  // The attributes of the entry itself: a reparse point is not followed.
  if (GetFileAttributesW(widenPath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return Existence::exists;
  const DWORD err = GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? Existence::missing : Existence::unknown;
}

// Splits off the volume, then cuts the rest at its last separator: "C:\a\b" gives "C:\a", and
// "C:\a" gives "C:\" because the root's separator is kept.
std::string dirName(const std::string& path) {
  const std::size_t vol = volumeLength(path);
  const std::string volume = path.substr(0, vol);
  std::string rest = path.substr(vol);
  while (rest.size() > 1 && isSeparator(rest.back())) rest.pop_back();
  std::size_t sep = std::string::npos;
  // The test comes before the decrement, so the unsigned index visits 0 and then stops, and an
  // empty `rest` is never indexed.
  for (std::size_t i = rest.size(); i-- > 0;) {
    if (isSeparator(rest[i])) {
      sep = i;
      break;
    }
  }
  // "C:x" is relative to the current directory of drive C, so its directory is "C:."; a bare
  // volume is its own directory, and "x" gives ".".
  if (sep == std::string::npos) return volume.empty() ? "." : volume + (vol == path.size() ? "" : ".");
  if (sep == 0) return volume + rest[0];
  std::string dir = rest.substr(0, sep);
  while (dir.size() > 1 && isSeparator(dir.back())) dir.pop_back();
  return volume + dir;
}

namespace {

// The directory GetTempPathW names (%TMP%, else %TEMP%, else the profile or
// the Windows directory). It fails rather than leave the file in the
// current directory, which may be shared or synchronised.
util::Result<std::string> temporaryDirectory(const std::string& pattern) {
  std::wstring buf(MAX_PATH + 2, L'\0');
  for (;;) {
    const DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) {
      return util::fail(fmt::format("open {}: cannot find the temporary directory (%TMP%, %TEMP%): {}", pattern,
                                    systemErrorText(GetLastError())));
    }
    // n counts the terminating null only when the buffer was too small.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(n);
  }
}

}  // namespace

util::Result<TempFile> createTemp(const std::string& pattern) {
  VELLUM_TRY_ASSIGN(const std::string dir, temporaryDirectory(pattern));
  // Mode 0600, as on POSIX.
  auto security = privateSecurity(PrivateEntry::file);
  if (!security) return util::failWrap("open " + joinPath(dir, pattern), security.error());
  const auto star = pattern.rfind('*');
  const std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
  const std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = joinPath(dir, prefix + randomName(12) + suffix);
    const HANDLE h =
        CreateFileW(widenPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    security->attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return util::fail(pathError("open", path, GetLastError()));
    }
    // A C runtime descriptor, so that callers hold an int as on POSIX.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      CloseHandle(h);
      DeleteFileW(widenPath(path).c_str());
      return util::fail("open " + path + ": no file descriptor left");
    }
    return TempFile{path, fd};
  }
  return util::fail("open " + joinPath(dir, pattern) + ": too many name collisions");
}

void removeFile(const std::string& path) {
  const std::wstring w = widenPath(path);
  if (DeleteFileW(w.c_str()) || GetLastError() != ERROR_ACCESS_DENIED) return;
  // A read-only file cannot be deleted on Windows, but can be on POSIX.
  SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(w.c_str());
}

}  // namespace platform
