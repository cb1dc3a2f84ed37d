#pragma once
// The Windows form of the checks in platform/access.h, for the Windows
// platform files and their tests: an entry's owner and access list read as
// values, and the decision over them, which takes those values alone so that
// its rules are tested against a table of made-up owners and entries (Wine
// derives every file's owner and access list from its Unix owner and mode,
// and cannot make most of what a real NTFS volume holds).

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/security_windows.h"
#include "util/error.h"

namespace platform {

// One entry of an access list (an ACE).
struct AccessEntry {
  enum class Kind {
    allow,    // ACCESS_ALLOWED_ACE and its conditional form
    deny,     // any of the denying types
    unknown,  // any other type: an object or compound ACE, or one this program does not know
  };
  Kind kind = Kind::allow;
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;  // as the system gives it, for messages
  BYTE flags = 0;                       // INHERIT_ONLY_ACE, OBJECT_INHERIT_ACE…
  ACCESS_MASK mask = 0;
  Sid sid;  // empty for an unknown kind
};

// What the checks need to know of one file or folder.
struct EntrySecurity {
  Sid owner;              // empty when the descriptor names none
  bool nullDacl = false;  // no access list at all: everyone may do anything
  std::vector<AccessEntry> dacl;
  bool directory = false;
  bool link = false;  // a symbolic link, junction or mount point
};

// The accounts allowed to change an entry, with the names its errors give
// them; an empty name is looked up (accountName) when an error needs it.
struct Writers {
  struct Writer {
    Sid sid;
    std::string name;
  };
  std::vector<Writer> accounts;

  bool includes(const Sid& sid) const;
  // "SYSTEM, Administrators and TrustedInstaller"; with `conjunction` "or".
  std::string names(const std::function<std::string(const Sid&)>& nameOf, const char* conjunction = "and") const;
};

// SYSTEM, Administrators and TrustedInstaller.
Writers administrators();

// Which rights of an access entry count against an account: on the entry
// itself every right that changes it (its data, attributes, access list,
// owner or name); on a folder on the way to it, those that remove, rename or
// replace what the folder holds, or change its access list or owner.
enum class EntryRole { target, folderOnTheWay };

// Succeeds when nobody outside `writers` can change the entry at `path`, by
// its owner (who may always change the access list) and the allowing entries
// of its access list that apply to it (not inherit-only ones). A denying
// entry is not relied on: whether it applies to an account depends on that
// account's groups. Generic rights count as what they stand for on a file.
// Fails on a link, a NULL DACL, a missing owner and an access entry of an
// unknown kind, saying so; an account is named by `nameOf`.
util::Status checkEntrySecurity(const std::string& path, const EntrySecurity& security, EntryRole role,
                                const Writers& writers,
                                const std::function<std::string(const Sid&)>& nameOf = accountName);

// The owner, access list and kind of the entry at `path` itself (a link is
// not followed); a missing entry is recognisable through NotFound.
util::Result<EntrySecurity> readEntrySecurity(const std::string& path);

// Called with what readEntrySecurity read of each entry that the checks look
// at; the checks decide on what it returns. The library's definition returns
// `read` unchanged and is alone in access_view_windows.cpp: a test program
// that defines this function in an object file of its own gets its own
// instead, as with atomicReplaceStep (fault_points.h). Programs carry the
// library's.
EntrySecurity viewedSecurity(const std::string& path, EntrySecurity read);

// The full path of `path` and of every folder above it up to its volume's
// root, root first ("C:\", "C:\ProgramData", "C:\ProgramData\vellum", …).
util::Result<std::vector<std::string>> pathFromRoot(const std::string& path);

}  // namespace platform
