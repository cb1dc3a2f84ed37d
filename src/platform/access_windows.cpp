#include "platform/access_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <memory>

#include <fmt/format.h>

#include "platform/access.h"
#include "platform/files.h"
#include "platform/owner.h"
#include "platform/path_error_windows.h"
#include "platform/system_error.h"
#include "platform/unique_handle_windows.h"
#include "platform/wide_windows.h"

namespace platform {
namespace {

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// Rights that change an entry: its data (or, on a folder, what it holds), its
// attributes and times (a cache entry's modification time is when it was
// verified), its name, its access list and its owner.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                      FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER;
// Rights on a folder on the way that change where the path leads: removing or
// renaming what it holds (and then putting something else in its place),
// moving the folder itself away, or granting any of that. Adding an entry
// leaves the path as it was, and C:\ and C:\ProgramData let every user add
// folders, so those rights do not count there.
constexpr ACCESS_MASK kReplaceRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// Generic rights in an access entry stand for these on a file or folder.
ACCESS_MASK fileRights(ACCESS_MASK mask) {
  if ((mask & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0) mask |= FILE_ALL_ACCESS;
  if ((mask & GENERIC_WRITE) != 0) mask |= FILE_GENERIC_WRITE;
  if ((mask & GENERIC_READ) != 0) mask |= FILE_GENERIC_READ;
  if ((mask & GENERIC_EXECUTE) != 0) mask |= FILE_GENERIC_EXECUTE;
  return mask;
}

// The SID inside an ACE of the plain layout (header, mask, SID), when it lies
// wholly within the ACE.
Sid plainAceSid(const ACE_HEADER* header) {
  const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
  const auto offset = static_cast<std::size_t>(offsetof(ACCESS_ALLOWED_ACE, SidStart));
  if (header->AceSize < offset + 8) return Sid();
  PSID sid = const_cast<DWORD*>(&ace->SidStart);
  if (!IsValidSid(sid) || GetLengthSid(sid) > header->AceSize - offset) return Sid();
  return Sid(sid);
}

AccessEntry readAce(const ACE_HEADER* header) {
  AccessEntry e;
  e.type = header->AceType;
  e.flags = header->AceFlags;
  e.mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask;
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    // A condition can only narrow whom it applies to; it is taken to apply
    // to everyone it names.
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: e.kind = AccessEntry::Kind::allow; break;
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE: e.kind = AccessEntry::Kind::deny; break;
    default: e.kind = AccessEntry::Kind::unknown; break;
  }
  if (e.kind == AccessEntry::Kind::allow) {
    e.sid = plainAceSid(header);
    if (e.sid.empty()) e.kind = AccessEntry::Kind::unknown;
  }
  return e;
}

// "A", "A or B", "A, B and C".
std::string joinNames(const std::vector<std::string>& names, const char* conjunction) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? fmt::format(" {} ", conjunction) : std::string(", ");
    out += names[i];
  }
  return out;
}

// Where the root of a full path ends: "C:\" (3), "\\server\share\", and the
// same behind "\\?\"; 0 for anything else.
std::size_t rootLength(const std::wstring& full) {
  std::size_t start = 0;
  if (full.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    start = 8;
  } else if (full.rfind(L"\\\\?\\", 0) == 0) {
    start = 4;
  } else if (full.rfind(L"\\\\", 0) == 0) {
    start = 2;
  }
  const bool unc = start == 8 || start == 2;
  if (!unc) {
    const bool drive = full.size() >= start + 3 && full[start + 1] == L':' && full[start + 2] == L'\\' &&
                       ((full[start] >= L'A' && full[start] <= L'Z') || (full[start] >= L'a' && full[start] <= L'z'));
    return drive ? start + 3 : 0;
  }
  // \\server\share\: the server, its separator, the share.
  const std::size_t server = full.find(L'\\', start);
  if (server == std::wstring::npos || server == start) return 0;
  const std::size_t share = full.find(L'\\', server + 1);
  if (share == server + 1) return 0;
  return share == std::wstring::npos ? full.size() : share + 1;
}

util::Result<Sid> me() {
  VELLUM_TRY_ASSIGN(auto sid, currentUserSid());
  if (sid.empty()) return util::fail("cannot tell which account this process runs as");
  return sid;
}

// The accounts allowed to change the entry itself and the folders on its way.
struct WriterSets {
  Writers target, above;
};

util::Result<WriterSets> writerSets(TrustedWriters writers) {
  WriterSets sets{administrators(), administrators()};
  if (writers == TrustedWriters::administrators) return sets;
  VELLUM_TRY_ASSIGN(auto self, me());
  // Its own files are no TrustedInstaller's business.
  sets.target.accounts.pop_back();
  for (Writers* set : {&sets.target, &sets.above}) {
    if (!set->includes(self)) set->accounts.insert(set->accounts.begin(), Writers::Writer{self, ""});
  }
  return sets;
}

}  // namespace

bool Writers::includes(const Sid& sid) const {
  for (const Writer& w : accounts) {
    if (w.sid == sid) return true;
  }
  return false;
}

std::string Writers::names(const std::function<std::string(const Sid&)>& nameOf, const char* conjunction) const {
  std::vector<std::string> out;
  for (const Writer& w : accounts) out.push_back(w.name.empty() ? nameOf(w.sid) : w.name);
  return joinNames(out, conjunction);
}

Writers administrators() {
  return Writers{{{wellKnownSid(WinLocalSystemSid), "SYSTEM"},
                  {wellKnownSid(WinBuiltinAdministratorsSid), "Administrators"},
                  {trustedInstallerSid(), "TrustedInstaller"}}};
}

util::Status checkEntrySecurity(const std::string& path, const EntrySecurity& security, EntryRole role,
                                const Writers& writers, const std::function<std::string(const Sid&)>& nameOf) {
  if (security.link) {
    return util::fail(
        fmt::format("{} is a symbolic link, junction or mount point, which this program does not follow", path));
  }
  if (security.owner.empty()) return util::fail(fmt::format("cannot tell who owns {}: it names no owner", path));
  // The owner may always rewrite the access list.
  if (!writers.includes(security.owner)) {
    return util::fail(
        fmt::format("{} is owned by {}, not by {}", path, nameOf(security.owner), writers.names(nameOf, "or")));
  }
  if (security.nullDacl) {
    return util::fail(
        fmt::format("{} has no access list (a NULL DACL), so everyone may change it; it must be "
                    "writable only by {}",
                    path, writers.names(nameOf)));
  }
  const ACCESS_MASK counted = role == EntryRole::target ? kChangeRights : kReplaceRights;
  // OWNER RIGHTS stands for the owner, who is one of the writers.
  const Sid ownerRights = wellKnownSid(WinCreatorOwnerRightsSid);
  for (const AccessEntry& e : security.dacl) {
    if ((e.flags & INHERIT_ONLY_ACE) != 0) continue;
    if (e.kind == AccessEntry::Kind::deny) continue;
    if (e.kind == AccessEntry::Kind::unknown) {
      return util::fail(fmt::format(
          "cannot tell who may change {}: its access list holds an entry of a kind this program does not read "
          "(type {})",
          path, e.type));
    }
    if ((fileRights(e.mask) & counted) == 0) continue;
    if (writers.includes(e.sid) || e.sid == ownerRights) continue;
    return util::fail(fmt::format("{} is writable by {}; it must be writable only by {}", path, nameOf(e.sid),
                                  writers.names(nameOf)));
  }
  return {};
}

util::Result<EntrySecurity> readEntrySecurity(const std::string& path) {
  // The entry itself, not what a link leads to; folders open only with
  // backup semantics, which grant nothing beyond the access asked for.
  HANDLE raw = CreateFileW(widenPath(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return util::fail(pathError("open", path, GetLastError()));
  const UniqueHandle handle(raw);
  EntrySecurity out;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return util::fail(pathError("stat", path, GetLastError()));
  }
  out.directory = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Other reparse points (deduplicated or cloud files) hold data in place.
  out.link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag);

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD err =
      GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &descriptor);
  if (err != ERROR_SUCCESS) {
    return util::fail(fmt::format("cannot read who may change {}: {}", path, systemErrorText(err)));
  }
  const std::unique_ptr<void, LocalFreer> held(descriptor);
  out.owner = Sid(owner);
  out.nullDacl = dacl == nullptr;
  if (dacl != nullptr) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) {
        return util::fail(fmt::format("cannot read who may change {}: {}", path, systemErrorText(GetLastError())));
      }
      out.dacl.push_back(readAce(static_cast<const ACE_HEADER*>(ace)));
    }
  }
  return out;
}

util::Result<std::vector<std::string>> pathFromRoot(const std::string& path) {
  const std::wstring wide = widen(path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return util::fail(pathError("open", path, GetLastError()));
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  const std::size_t root = rootLength(full);
  if (root == 0) return util::fail(fmt::format("cannot tell the volume that {} lies on", path));
  std::vector<std::string> out{narrow(full.substr(0, root))};
  for (std::size_t at = root; at < full.size();) {
    std::size_t sep = full.find(L'\\', at);
    if (sep == std::wstring::npos) sep = full.size();
    if (sep > at) out.push_back(narrow(full.substr(0, sep)));
    at = sep + 1;
  }
  return out;
}

util::Status checkOnlyChangeableBy(const std::string& path, TrustedWriters writers) {
  VELLUM_TRY_ASSIGN(auto chain, pathFromRoot(path));
  VELLUM_TRY_ASSIGN(auto sets, writerSets(writers));
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const std::string& entry = chain[i];
    VELLUM_TRY_ASSIGN(auto read, readEntrySecurity(entry));
    const bool last = i + 1 == chain.size();
    VELLUM_TRY(checkEntrySecurity(entry, viewedSecurity(entry, std::move(read)),
                                  last ? EntryRole::target : EntryRole::folderOnTheWay,
                                  last ? sets.target : sets.above));
  }
  return {};
}

util::Status checkOwnDirectory(const std::string& dir) {
  VELLUM_TRY(checkOnlyChangeableBy(dir, TrustedWriters::administratorsAndMe));
  const DWORD attrs = GetFileAttributesW(widenPath(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return util::fail(pathError("stat", dir, GetLastError()));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return util::fail("not a directory");
  VELLUM_TRY_ASSIGN(auto usable, canWriteAndSearch(dir));
  if (!usable) {
    auto self = me();
    return util::fail(fmt::format("{} is not writable and searchable by {}", dir,
                                  self ? accountName(*self) : std::string("this process's account")));
  }
  return {};
}

util::Status makeOwnDirectory(const std::string& dir) {
  VELLUM_TRY_ASSIGN(auto self, me());
  wchar_t* selfText = nullptr;
  if (!ConvertSidToStringSidW(self.get(), &selfText)) {
    return util::fail(pathError("mkdir", dir, GetLastError()));
  }
  const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + std::wstring(selfText) + L")";
  LocalFree(selfText);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return util::fail(pathError("mkdir", dir, GetLastError()));
  }
  const std::unique_ptr<void, LocalFreer> held(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};

  VELLUM_TRY_ASSIGN(auto chain, pathFromRoot(dir));
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const std::string& entry = chain[i];
    const std::wstring wentry = widenPath(entry);
    const DWORD attrs = GetFileAttributesW(wentry.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return util::fail("mkdir " + entry + ": not a directory");
      continue;
    }
    if (!CreateDirectoryW(wentry.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return util::fail(pathError("mkdir", entry, GetLastError()));
    }
  }
  return {};
}

std::string ownDirectoryAccess() { return "writable only by it, SYSTEM and Administrators"; }

bool ownDirectoriesWouldBeRoots() { return false; }

}  // namespace platform
