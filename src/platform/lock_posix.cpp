/*
 * Polls a non-blocking flock on a descriptor opened afresh by each acquire, so two locks in one
 * process exclude each other too. The returned FileLock owns that descriptor, and closing it
 * releases the lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/lock.h"
#include "platform/system_error.h"

namespace platform {

bool isLockHeld(const util::Error& e) { return e.find<LockHeld>() != nullptr; }

util::Result<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds wait, LockMode mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return util::fail("open " + path + ": " + systemErrorText(errno));
  // Polling keeps the wait bounded; the lock is held only for a small read
  // and write, so a short poll interval costs nothing.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Without LOCK_NB, flock would sleep in the kernel past the deadline.
  const int operation = (mode == LockMode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (;;) {
    if (::flock(fd, operation) == 0) return FileLock(fd);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    if (err == EINTR) continue;
    // Checked after a try, so a zero wait still tries once.
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      if (err != EWOULDBLOCK) return util::fail("lock " + path + ": " + systemErrorText(err));
      // The cast truncates: a wait of 1500 ms is reported as 1 seconds.
      return util::fail(util::Error(fmt::format("lock {}: held by another process for {} seconds", path,
                                                std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
                                    std::make_shared<LockHeld>()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FileLock::~FileLock() {
  // A moved-from lock holds kNone, so the descriptor is closed once.
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

}  // namespace platform
