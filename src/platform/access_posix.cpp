#include <fmt/format.h>

#include "platform/access.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/owner.h"

namespace platform {

util::Status checkOnlyChangeableBy(const std::string& path, TrustedWriters writers) {
  return checkOnlyWritableBy(path, writers == TrustedWriters::administrators ? 0 : effectiveUser());
}

// A cache that this account cannot write keeps nothing for when the service
// is down, and one that someone else can write lets them choose the keys.
util::Status checkOwnDirectory(const std::string& dir) {
  const std::uint32_t me = effectiveUser();
  VELLUM_TRY_ASSIGN(auto owner, ownerOf(dir));
  if (owner.uid != me) {
    return util::fail(fmt::format("{} is owned by {}, not by {}", dir, accountName(owner.uid), accountName(me)));
  }
  if (!owner.directory) return util::fail("not a directory");
  VELLUM_TRY(checkOnlyWritableBy(dir, me));
  VELLUM_TRY_ASSIGN(auto usable, canWriteAndSearch(dir));
  if (!usable) {
    return util::fail(
        fmt::format("{} is not writable and searchable by {} (mode {:04o})", dir, accountName(me), owner.mode));
  }
  return {};
}

util::Status makeOwnDirectory(const std::string& dir) { return mkdirAll(dir, 0700); }

std::string ownDirectoryAccess() { return "mode 0700"; }

bool ownDirectoriesWouldBeRoots() { return effectiveUser() == 0; }

}  // namespace platform
