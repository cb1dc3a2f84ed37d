#pragma once
// For the Windows tests of the sshd helper: a fresh folder in this user's
// local application data (the system's temporary folder lets everyone remove
// what it holds, and so may a folder above the build tree: under Wine a tree
// in /tmp is below Z:\tmp, which everyone may change; the checks under test
// refuse anything below either), and files and folders made with a given
// access list, written in SDDL.

#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <shlobj.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/env.h"
#include "platform/security_windows.h"
#include "platform/wide_windows.h"

namespace authkeys_test {

// The SDDL form of a SID ("S-1-5-18"), to put this process's account into an
// access list.
inline std::string sddlOf(const platform::Sid& sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid.get(), &text)) return "";
  std::string out = platform::narrow(text);
  LocalFree(text);
  return out;
}

inline platform::Sid sidOf(const char* sddl) {
  PSID raw = nullptr;
  if (!ConvertStringSidToSidW(platform::widen(sddl).c_str(), &raw)) return platform::Sid();
  platform::Sid sid(raw);
  LocalFree(raw);
  return sid;
}

// Makes a file or folder whose access list is the one in `sddl`; empty: the
// one it would inherit.
inline bool makeEntry(const std::string& path, bool directory, const std::string& sddl,
                      const std::string& content = "") {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!sddl.empty() && !ConvertStringSecurityDescriptorToSecurityDescriptorW(platform::widen(sddl).c_str(),
                                                                             SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  bool ok = false;
  if (directory) {
    ok = CreateDirectoryW(platform::widen(path).c_str(), sd != nullptr ? &sa : nullptr) != 0;
  } else {
    HANDLE h = CreateFileW(platform::widen(path).c_str(), GENERIC_WRITE, 0, sd != nullptr ? &sa : nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      ok = content.empty() ||
           (WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) != 0 &&
            written == content.size());
      CloseHandle(h);
    }
  }
  // Wine takes no descriptor at creation, but sets the Unix mode from an
  // access list set afterwards.
  if (ok && sd != nullptr) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ok = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present &&
         SetNamedSecurityInfoW(const_cast<wchar_t*>(platform::widen(path).c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                               nullptr) == ERROR_SUCCESS;
  }
  if (sd != nullptr) LocalFree(sd);
  return ok;
}

// This user's local application data folder, or the build tree where the
// system names none.
inline std::string scratchBase() {
  PWSTR folder = nullptr;
  std::string base = VELLUM_BINARY_DIR;
  if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder) == S_OK) {
    base = platform::narrow(folder);
  }
  CoTaskMemFree(folder);
  return base;
}

class Scratch {
 public:
  Scratch() {
    std::random_device random;
    const std::string base = scratchBase();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::string dir = platform::joinPath(base, "authkeys-test-" + std::to_string(random()));
      if (CreateDirectoryW(platform::widen(dir).c_str(), nullptr)) path_ = dir;
    }
    if (path_.empty()) std::abort();
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(platform::widen(path_)), ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return platform::joinPath(path_, name); }

 private:
  std::string path_;
};

}  // namespace authkeys_test
