#pragma once
// Who may change the files and folders that the sshd helper trusts, in the
// manner of sshd's strict modes: the administrators alone may change what
// decides who logs in, and the helper's own cache is its account's and the
// administrators'.
//
// The administrators are root on POSIX systems, and SYSTEM, Administrators
// and TrustedInstaller on Windows. There an entry is checked by its owner and
// the entries of its access list (platform/access_windows.h): its owner must
// be one of the accounts allowed, and no other account may be allowed to
// write to it, change its access list or owner, or delete it. A folder on the
// way to it must let no other account remove, rename or replace what it
// holds, or change its access list or owner; adding new entries there is no
// change to the path, and C:\ and C:\ProgramData let every user do it. An
// entry that cannot be read, a link on the way (a symbolic link, junction or
// mount point) and an access list that cannot be told apart fail the check.

#include <string>

#include "util/error.h"

namespace platform {

// The accounts that may change a file that a program trusts.
enum class TrustedWriters {
  administrators,       // root; SYSTEM, Administrators and TrustedInstaller
  administratorsAndMe,  // those, and this process's account (its own files)
};

// Succeeds only when nobody but `writers` can change what `path` names, the
// entry itself and every folder on the way to it. On POSIX systems this is
// checkOnlyWritableBy(path, 0), or with this process's effective user for
// administratorsAndMe. On Windows the entry itself, for administratorsAndMe,
// may be changed by this process's account, SYSTEM and Administrators alone.
// Errors name the first entry that fails ("C:\ProgramData\vellum is writable
// by BUILTIN\Users; it must be writable only by SYSTEM, Administrators and
// TrustedInstaller"); a missing entry is recognisable through NotFound.
util::Status checkOnlyChangeableBy(const std::string& path, TrustedWriters writers);

// Succeeds only when `dir` is a directory that this process can keep its own
// files in, and nobody else change: on POSIX systems owned by the effective
// user, checkOnlyWritableBy that user, and writable and searchable by it
// ("/var/cache/vellum is owned by root, not by vellum-keys", "not a
// directory", "… is not writable and searchable by vellum-keys (mode
// 0500)"); on Windows checkOnlyChangeableBy administratorsAndMe, and this
// process may add entries to it and pass through it.
util::Status checkOwnDirectory(const std::string& dir);

// Makes the directory `dir`, and any missing parents, for this process's own
// files: mode 0700 on POSIX systems; on Windows with an access list of its
// own (not inherited) that gives this process's account, SYSTEM and
// Administrators full control, passed on to everything made inside.
util::Status makeOwnDirectory(const std::string& dir);

// How makeOwnDirectory leaves a directory, for a message that asks for one to
// be made by hand: "mode 0700".
std::string ownDirectoryAccess();

// Whether a directory this process makes for itself would be root's, which
// the account that sshd runs the helper as could never write: on POSIX
// systems when the effective user is root. Never on Windows, where
// makeOwnDirectory lets SYSTEM and Administrators in beside the account that
// makes it.
bool ownDirectoriesWouldBeRoots();

}  // namespace platform
