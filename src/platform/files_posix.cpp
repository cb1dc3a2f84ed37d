/*
 * Reads, writes and replaces whole files through POSIX calls, and creates directories and
 * temporary files. Failed system calls turn errno into an error through pathError, which attaches
 * NotFound for ENOENT alone; isNotFound looks for that detail. writeAll and closeFile serve the
 * writers here as well as callers of createTemp, who own the descriptor it returns. Atomic
 * replacement depends on its order: write, sync, close, rename, then sync the directory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "platform/env.h"
#include "platform/fault_points.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "platform/unique_fd_posix.h"

namespace platform {
namespace {

util::Error pathError(const std::string& op, const std::string& path, int err) {
  std::string text = op + " " + path + ": " + systemErrorText(err);
  if (err == ENOENT) return util::Error(std::move(text), std::make_shared<NotFound>());
  return util::Error(std::move(text));
}

util::Error tooLarge(const std::string& path, std::size_t maxBytes) {
  return util::Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
}

}  // namespace

bool isNotFound(const util::Error& e) { return e.find<NotFound>() != nullptr; }

// The limit is tested against the reported size and again before each append, so `data` never
// exceeds maxBytes; a file of exactly maxBytes is accepted.
util::Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It changes nothing
  // for a regular file, which is all that is read.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return util::fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::fail(pathError("read", path, errno));
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return util::fail(pathError("read", path, EISDIR));
    return util::fail("read " + path + ": not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return util::fail(tooLarge(path, maxBytes));
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    // The size is only a hint: the file may grow while it is read, and the
    // kernel's own files (/proc) say 0 whatever they hold.
    if (data.size() + static_cast<std::size_t>(n) > maxBytes) return util::fail(tooLarge(path, maxBytes));
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// write may take fewer bytes than offered: if it takes 4 of 10, the next call offers the remaining
// 6 from offset 4. Empty data succeeds without a call. The descriptor stays open on failure, for
// the caller to close.
util::Status writeAll(int fd, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(pathError("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The result matters because some file systems report a failed write only at close.
util::Status closeFile(int fd, const std::string& path) {
  if (::close(fd) != 0) return util::fail(pathError("close", path, errno));
  return {};
}

util::Status writeFile(const std::string& path, const std::string& data, unsigned mode) {
  // The mode applies only to a file created here, and the umask narrows it. Truncation comes
  // first, so a later failure leaves the file empty or partly written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return util::fail(pathError("open", path, errno));
  if (auto st = writeAll(fd, data, path); !st) {
    ::close(fd);
    return st;
  }
  return closeFile(fd, path);
}

util::Status writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  // The temporary file sits beside the target because rename cannot cross file systems. mkstemp
  // fills in the X's in place, so `tmp` then holds the real name.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return util::fail(pathError("open", path, errno));
  // Only unlinks: each failing step must have closed `fd` before. The error is built before the
  // call, so unlink cannot disturb the errno it reports.
  auto cleanup = [&](util::Error e) -> util::Status {
    ::unlink(tmp.c_str());
    return util::fail(std::move(e));
  };
  // mkstemp creates the file as 0600; fchmod sets the exact mode, untouched by the umask, before
  // any data is written.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    ::close(fd);
    return cleanup(pathError("chmod", tmp, err));
  }
  if (auto st = writeAll(fd, data, tmp); !st) {
    ::close(fd);
    return cleanup(st.error());
  }
  atomicReplaceStep(AtomicReplaceStep::written, path);
  // Must precede the rename, or a crash could leave the target's name on contents that never
  // reached the disk.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return cleanup(pathError("sync", tmp, err));
  }
  atomicReplaceStep(AtomicReplaceStep::synced, path);
  if (auto st = closeFile(fd, tmp); !st) return cleanup(st.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(pathError("rename", path, errno));
  atomicReplaceStep(AtomicReplaceStep::renamed, path);
  // Make the rename itself durable; the new contents are already on disk, so a
  // failure here changes nothing the caller could act on.
  if (const int dir = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Recurses up to the nearest existing directory and creates on the way back: with only "a"
// present, "a/b/c" makes "a/b" first. Existing directories keep their mode.
util::Status mkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return util::fail(pathError("mkdir", path, errno));
  }
  return {};
}

Existence lookUp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Existence::exists;
  // ENOTDIR means that a parent in the path is not a directory, so nothing can exist below it.
  return errno == ENOENT || errno == ENOTDIR ? Existence::missing : Existence::unknown;
}

// Trailing slashes are ignored: "a/b/" gives "a", "/a" gives "/", and "a" gives ".".
std::string dirName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

util::Result<TempFile> createTemp(const std::string& pattern) {
  std::string dir = getEnv("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  // "key-*.pem" splits into "key-" and ".pem"; without a star the random digits go at the end.
  const auto star = pattern.rfind('*');
  const std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
  const std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = joinPath(dir, prefix + std::to_string(rd()) + std::to_string(rd() % 1000) + suffix);
    // O_EXCL makes the existence test and the creation one step, so a name already taken, even by
    // a link, is never opened; another is tried.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{path, fd};
    if (errno != EEXIST) return util::fail(pathError("open", path, errno));
  }
  return util::fail("open " + joinPath(dir, pattern) + ": too many name collisions");
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace platform
