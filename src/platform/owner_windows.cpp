#include <windows.h>

#include <aclapi.h>

#include <memory>

#include <fmt/format.h>

#include "platform/owner.h"
#include "platform/path_error_windows.h"
#include "platform/unique_handle_windows.h"
#include "platform/wide_windows.h"

namespace platform {
// Windows files have no user IDs: the sshd helper's checks there read owners
// and access lists (platform/access.h).

util::Result<EntryOwner> ownerOf(const std::string& path) {
  return util::fail("cannot tell who owns " + path + ": not supported on Windows");
}

std::string accountName(std::uint32_t uid) { return fmt::format("uid {}", uid); }

util::Result<bool> canWriteAndSearch(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD err =
      GetNamedSecurityInfoW(widenPath(path).c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (err != ERROR_SUCCESS) return util::fail(pathError("access", path, err));
  const std::unique_ptr<void, decltype(&LocalFree)> held(descriptor, &LocalFree);

  // AccessCheck asks as an impersonation token does; this process's own
  // token, copied, decides as it would when the files are made.
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &raw)) {
    return util::fail(pathError("access", path, GetLastError()));
  }
  const UniqueHandle token(raw);
  if (!DuplicateToken(token.get(), SecurityIdentification, &raw))
    return util::fail(pathError("access", path, GetLastError()));
  const UniqueHandle identity(raw);

  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges{};
  DWORD privilegesSize = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  // Adding files and folders, and passing through: what write and search
  // permission give on a POSIX directory.
  if (!AccessCheck(descriptor, identity.get(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE, &mapping,
                   &privileges, &privilegesSize, &granted, &allowed)) {
    return util::fail(pathError("access", path, GetLastError()));
  }
  return allowed != FALSE;
}

}  // namespace platform
