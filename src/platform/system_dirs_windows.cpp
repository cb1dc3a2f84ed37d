#include <windows.h>

#include <shlobj.h>

#include "platform/env.h"
#include "platform/system_dirs.h"
#include "platform/wide_windows.h"

namespace platform {
namespace {

// The ProgramData folder as the system knows it rather than as an
// environment variable says, which whoever starts the program could set.
std::string programData() {
  wchar_t path[MAX_PATH];
  if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) {
    return "C:\\ProgramData";
  }
  return narrow(path);
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string systemConfigDir() { return joinPath(programData(), "vellum"); }

std::string systemCacheDir() { return joinPath(systemConfigDir(), "cache"); }

bool isAbsolutePath(const std::string& path) {
  if (!path.empty() && isSeparator(path.front())) return true;
  const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && isSeparator(path[2]);
  return drive;
}

}  // namespace platform
