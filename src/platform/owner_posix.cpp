/*
 * Answers questions about files and accounts with stat, getpwuid_r and faccessat. The two path
 * checks keep errno before building their message, since allocating may change it, and attach
 * NotFound for ENOENT alone. The account lookup has no error result and falls back to the number.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/owner.h"
#include "platform/system_error.h"

namespace platform {

util::Result<EntryOwner> ownerOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    std::string text = "stat " + path + ": " + systemErrorText(static_cast<unsigned long>(err));
    if (err == ENOENT) return util::fail(util::Error(std::move(text), std::make_shared<NotFound>()));
    return util::fail(std::move(text));
  }
  // The mask drops the file type bits, so 040755 gives mode 0755, with the type kept in
  // `directory`.
  return EntryOwner{static_cast<std::uint32_t>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                    S_ISDIR(st.st_mode)};
}

std::string accountName(std::uint32_t uid) {
  // getpwuid_r, since the static buffer of getpwuid is shared with anything
  // else in the process that looks up accounts.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no suggestion, hence the 1024.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int err = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. Doubling stops at 1 MiB, which 1024 reaches after ten
    // rounds.
    if (err == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') return fmt::format("uid {}", uid);
  // The name lies inside `buffer`, so it must be copied into the returned string before that goes
  // away.
  return found->pw_name;
}

util::Result<bool> canWriteAndSearch(const std::string& path) {
  // AT_EACCESS: the effective IDs decide, as they do when the files are made.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return true;
  const int err = errno;
  // A refusal or a read-only file system is an answer, not an error. EACCES also covers a parent
  // directory that may not be searched.
  if (err == EACCES || err == EROFS) return false;
  std::string text = "access " + path + ": " + systemErrorText(static_cast<unsigned long>(err));
  if (err == ENOENT) return util::fail(util::Error(std::move(text), std::make_shared<NotFound>()));
  return util::fail(std::move(text));
}

}  // namespace platform
