#include <windows.h>

#include <thread>

#include <fmt/format.h>

#include "platform/lock.h"
#include "platform/private_security_windows.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"

namespace platform {

bool isLockHeld(const util::Error& e) { return e.find<LockHeld>() != nullptr; }

util::Result<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds wait, LockMode mode) {
  // Mode 0600, as on POSIX, when the lock file is made.
  auto security = privateSecurity(PrivateEntry::file);
  if (!security) return util::failWrap("open " + path, security.error());
  HANDLE h = ::CreateFileW(widenPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security->attributes(), OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return util::fail("open " + path + ": " + systemErrorText(::GetLastError()));
  // Polling keeps the wait bounded; the lock is held only for a small read
  // and write, so a short poll interval costs nothing.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const DWORD flags = (mode == LockMode::shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK) | LOCKFILE_FAIL_IMMEDIATELY;
  for (;;) {
    OVERLAPPED whole{};
    if (::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &whole)) {
      return FileLock(reinterpret_cast<std::intptr_t>(h));
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
      ::CloseHandle(h);
      if (err != ERROR_LOCK_VIOLATION) return util::fail("lock " + path + ": " + systemErrorText(err));
      return util::fail(util::Error(fmt::format("lock {}: held by another process for {} seconds", path,
                                                std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
                                    std::make_shared<LockHeld>()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FileLock::~FileLock() {
  // Closing the handle releases the lock.
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace platform
