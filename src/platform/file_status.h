#pragma once
// What a file's status tells: who can change it (the checks a program makes
// before it trusts a file that decides who may log in, in the manner of
// sshd's strict modes), and when it was last changed.

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/time.h"

namespace platform {

// The effective user ID of this process (0 is root); 0 where there are no
// user IDs.
std::uint32_t effectiveUser();

// Succeeds only when nobody but root and the account `owner` can change what
// `path` names: the entry itself and every directory on the way to it, with
// symbolic links followed and the directory holding each link checked too,
// must be owned by root or `owner` and be writable by neither group nor
// others. Errors name the first entry that fails ("/etc/vellum is writable by
// group or others (mode 0775)", "/etc/vellum/pinned is owned by uid 1000, not
// by root"); a missing entry is recognisable through NotFound. Not supported
// on Windows, where it always fails.
util::Status checkOnlyWritableBy(const std::string& path, std::uint32_t owner);

// The file's last modification time (symbolic links followed); a missing file
// is recognisable through NotFound.
util::Result<util::Time> modificationTime(const std::string& path);

// Sets the file's modification time to now.
util::Status touch(const std::string& path);

}  // namespace platform
