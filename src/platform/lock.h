#pragma once
// A lock between processes, on a lock file beside the data it guards: held
// alone by a writer, or shared by readers. The lock file itself is never removed: removing it would let a
// waiting process and a newcomer lock two different files.

#include <chrono>
#include <cstdint>
#include <string>

#include "util/error.h"

namespace platform {

// Attached to the error of a lock that another process held for the whole
// wait (not to a lock file that could not be opened).
struct LockHeld final : util::ErrorDetail {};
bool isLockHeld(const util::Error& e);

// A shared lock is held by any number of readers at once, and by none while a
// writer holds it exclusively.
enum class LockMode { exclusive, shared };

class FileLock final {
 public:
  // Creates `path` (mode 0600) when missing and locks it, waiting up to
  // `wait` for a holder that excludes this one: "lock PATH: held by another
  // process for N seconds" after that. A holder that ends releases the lock
  // with it.
  static util::Result<FileLock> acquire(const std::string& path, std::chrono::milliseconds wait,
                                        LockMode mode = LockMode::exclusive);

  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a descriptor, or a HANDLE on Windows
};

}  // namespace platform
