/*
 * Provides the same functions on Windows, where the ownership check fails for every path and the
 * user ID is a constant 0. Modification times are read by path and set through a handle, with
 * FILETIME ticks converted to Unix seconds and nanoseconds.
 */
#include <windows.h>

#include <cstdint>

#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/path_error_windows.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"

namespace platform {

// Windows has no user IDs: the sshd helper's checks there read owners and
// access lists (platform/access.h).

std::uint32_t effectiveUser() { return 0; }

util::Status checkOnlyWritableBy(const std::string& path, std::uint32_t) {
  return util::fail("cannot check who may change " + path + ": not supported on Windows");
}

util::Result<util::Time> modificationTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widenPath(path).c_str(), GetFileExInfoStandard, &data)) {
    return util::fail(pathError("stat", path, GetLastError()));
  }
  // 100-nanosecond ticks since 1601-01-01 UTC.
  constexpr std::int64_t kTicksToUnixEpoch = 116444736000000000;
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                data.ftLastWriteTime.dwLowDateTime) -
      kTicksToUnixEpoch;
  std::int64_t sec = ticks / 10000000;
  std::int64_t rest = ticks % 10000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For ticks =
  // -1, sec 0 and rest -1 become sec -1 and rest 9999999, which is 999999900 nanoseconds.
  if (rest < 0) {
    --sec;
    rest += 10000000;
  }
  return util::Time::fromUnix(sec, static_cast<std::int32_t>(rest * 100));
}

util::Status touch(const std::string& path) {
  // Backup semantics allow a directory to be opened too.
  HANDLE h = CreateFileW(widenPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return util::fail(pathError("touch", path, GetLastError()));
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const bool set = SetFileTime(h, nullptr, nullptr, &now) != 0;
  // Read before CloseHandle, which may overwrite the last error.
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!set) return util::fail(pathError("touch", path, err));
  return {};
}

}  // namespace platform
