#pragma once
// Who owns a file, and whether this process's user may use a directory: the
// checks the sshd helper makes of its own cache, with accounts named as the
// administrator knows them (platform/access.h puts them together, for each
// system).

#include <cstdint>
#include <string>

#include "util/error.h"

namespace platform {

struct EntryOwner {
  std::uint32_t uid = 0;  // the owner
  unsigned mode = 0;      // the permission bits (07777)
  bool directory = false;
};

// Who owns what `path` names, and its modes (symbolic links followed); a
// missing entry is recognisable through NotFound. Not supported on Windows.
util::Result<EntryOwner> ownerOf(const std::string& path);

// The account name of a user ID ("root", "vellum-keys"), or "uid 4242" when
// the system knows no account for it.
std::string accountName(std::uint32_t uid);

// Whether this process, with its effective user and groups, may create and
// remove entries in the directory `path` (write and search permission); on
// Windows, whether its token may add files and folders to it and pass
// through it. A missing entry is recognisable through NotFound.
util::Result<bool> canWriteAndSearch(const std::string& path);

}  // namespace platform
