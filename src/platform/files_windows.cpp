/*
 * Reads, writes, replaces and creates files through Win32 handles, turning system error codes into
 * errors that name the operation and the path. Handle closes what most functions open; the int
 * descriptors from createTemp instead belong to the caller, who passes them to writeAll and
 * closeFile. writeFileAtomic depends on its order: write, flush, close, set the attribute, then
 * move. Path splitting rests on volumeLength, which keeps a drive or share prefix whole while
 * dirName and mkdirAll work on the remainder.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <random>

#include "platform/env.h"
#include "platform/fault_points.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"

namespace platform {
namespace {

// Windows tells a missing file from a missing directory on the way to it; both count as NotFound,
// as ENOENT covers both on POSIX.
util::Error pathError(const std::string& op, const std::string& path, DWORD err) {
  std::string text = op + " " + path + ": " + systemErrorText(err);
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    return util::Error(std::move(text), std::make_shared<NotFound>());
  }
  return util::Error(std::move(text));
}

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
// makes the file read-only, and access control comes from the directory.
DWORD attributesFor(unsigned mode) { return (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY; }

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
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return util::fail(pathError("open", path, GetLastError()));
  // A pipe or a device (CON, NUL, COM1) would block or never end.
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return util::fail("read " + path + ": not a regular file");
  const auto tooLarge = [&] {
    return util::Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
  };
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return util::fail(pathError("read", path, GetLastError()));
  // Refuses an oversized file before reserving memory for it.
  if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes) return util::fail(tooLarge());
  std::string data;
  data.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return util::fail(pathError("read", path, GetLastError()));
    // A successful read of zero bytes is the end of the file.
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
  // OPEN_ALWAYS and an explicit truncation: an existing file keeps its
  // attributes, as an existing POSIX file keeps its mode.
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       attributesFor(mode), nullptr));
  if (!h.valid()) return util::fail(pathError("open", path, GetLastError()));
  // The file pointer is at 0 after opening, so this cuts the file to nothing. Otherwise shorter
  // new data would leave the old tail in place.
  if (!SetEndOfFile(h.get())) return util::fail(pathError("truncate", path, GetLastError()));
  if (auto st = writeHandle(h.get(), data, path); !st) return st;
  // Closed explicitly because the destructor would discard a failure.
  if (!h.close()) return util::fail(pathError("close", path, GetLastError()));
  return {};
}

util::Status writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  std::wstring wtmp;
  std::string tmp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = path + ".tmp-" + randomName(6);
    wtmp = widen(tmp);
    // CREATE_NEW never opens an existing file, and the share mode of 0 keeps others from opening
    // this one while it is being written.
    raw = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name collision is worth another attempt; other errors would come back with each new
    // name.
    if (raw == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return util::fail(pathError("open", path, GetLastError()));
    }
  }
  if (raw == INVALID_HANDLE_VALUE) return util::fail("open " + path + ": too many name collisions");
  Handle h(raw);
  // The handle is closed before the deletion, which the share mode of 0 would otherwise block. It
  // may be closed already, as after a failed move, hence the check.
  auto cleanup = [&](util::Error e) -> util::Status {
    if (h.valid()) h.close();
    DeleteFileW(wtmp.c_str());
    return util::fail(std::move(e));
  };
  if (auto st = writeHandle(h.get(), data, tmp); !st) return cleanup(st.error());
  atomicReplaceStep(AtomicReplaceStep::written, path);
  // The contents must be on disk before the move gives them the target's name, or a crash could
  // leave that name on incomplete data.
  if (!FlushFileBuffers(h.get())) return cleanup(pathError("sync", tmp, GetLastError()));
  atomicReplaceStep(AtomicReplaceStep::synced, path);
  // The move has to come after this close, since the open handle shares nothing, deletion and
  // renaming included.
  if (!h.close()) return cleanup(pathError("close", tmp, GetLastError()));
  if (attributesFor(mode) == FILE_ATTRIBUTE_READONLY && !SetFileAttributesW(wtmp.c_str(), FILE_ATTRIBUTE_READONLY)) {
    return cleanup(pathError("chmod", tmp, GetLastError()));
  }
  // Write-through: the move itself is on disk when the call returns.
  if (!MoveFileExW(wtmp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Saved first, since the next call may overwrite it. The read-only attribute is then cleared
    // because DeleteFileW in cleanup refuses read-only files.
    const DWORD err = GetLastError();
    SetFileAttributesW(wtmp.c_str(), FILE_ATTRIBUTE_NORMAL);
    return cleanup(pathError("rename", path, err));
  }
  atomicReplaceStep(AtomicReplaceStep::renamed, path);
  return {};
}

// Creates missing parents first, by recursion. `mode` is only handed down: CreateDirectoryW has no
// such argument, and the new directory gets default security.
util::Status mkdirAll(const std::string& path, unsigned mode) {
  const DWORD attrs = GetFileAttributesW(widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return util::fail("mkdir " + path + ": not a directory");
  }
  const std::string parent = dirName(path);
  // Stops at the volume: for "C:\a\b" the recursion reaches "C:\a", whose parent "C:\" is a root
  // and is left alone.
  if (parent != path && parent != "." && !isVolumeRoot(parent)) {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  // Another process may have created the directory since the look-up above, so its existence is no
  // error.
  if (!CreateDirectoryW(widen(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return util::fail(pathError("mkdir", path, GetLastError()));
  }
  return {};
}

Existence lookUp(const std::string& path) {
  // The attributes of the entry itself: a reparse point is not followed.
  if (GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return Existence::exists;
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

util::Result<TempFile> createTemp(const std::string& pattern) {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // On success n is the length without the null; when the buffer is too small it is the size
  // needed, and 0 means failure. The last two fall back to the current directory.
  std::string dir = n == 0 || n > MAX_PATH + 1 ? std::string(".") : narrow(std::wstring_view(buf, n));
  const auto star = pattern.rfind('*');
  const std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
  const std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = joinPath(dir, prefix + randomName(12) + suffix);
    const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return util::fail(pathError("open", path, GetLastError()));
    }
    // A C runtime descriptor, so that callers hold an int as on POSIX.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    // Until a descriptor exists the handle still belongs to this function, so both it and the new
    // file are cleaned up here. Afterwards closing the descriptor closes the handle.
    if (fd < 0) {
      CloseHandle(h);
      DeleteFileW(widen(path).c_str());
      return util::fail("open " + path + ": no file descriptor left");
    }
    return TempFile{path, fd};
  }
  return util::fail("open " + joinPath(dir, pattern) + ": too many name collisions");
}

// Failures are not reported. Access denied is the one error that leads to a second attempt, after
// the attributes are reset.
void removeFile(const std::string& path) {
  const std::wstring w = widen(path);
  if (DeleteFileW(w.c_str()) || GetLastError() != ERROR_ACCESS_DENIED) return;
  // A read-only file cannot be deleted on Windows, but can be on POSIX.
  SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(w.c_str());
}

}  // namespace platform
