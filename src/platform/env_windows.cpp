#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "platform/env.h"
#include "platform/wide_windows.h"

namespace platform {

std::optional<std::string> getEnv(const std::string& name) {
  const std::wstring wname = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // n counts the terminating null only when the buffer was too small.
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

namespace {

// The folder the system keeps for this user under `id`, wherever it was
// redirected (another drive, a network share); none when it names none. It
// need not exist yet: the program makes what it writes into.
std::optional<std::string> knownFolder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::optional<std::string> found;
  if (SUCCEEDED(hr) && path != nullptr && *path != L'\0') found = narrow(path);
  CoTaskMemFree(path);
  return found;
}

// The variable when it is set to something, else the known folder. The
// variable wins because it is how a user (or a test) points one run of the
// program at another profile; Windows sets both to the same folder at logon,
// and the known folder serves where the variable is missing, as under a
// service or a scheduled task with an environment of its own.
std::optional<std::string> userFolder(const char* variable, const KNOWNFOLDERID& id) {
  if (auto value = getEnv(variable); value && !value->empty()) return value;
  return knownFolder(id);
}

}  // namespace

util::Result<std::string> userConfigDir() {
  auto dir = userFolder("AppData", FOLDERID_RoamingAppData);
  if (!dir) return util::fail("%AppData% is not defined");
  return *dir;
}

util::Result<std::string> homeDir() {
  auto home = userFolder("USERPROFILE", FOLDERID_Profile);
  if (!home) return util::fail("%userprofile% is not defined");
  return *home;
}

char pathSeparator() { return '\\'; }

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  // "C:" alone names the drive's current directory, so it takes no separator.
  if (a.back() == '\\' || a.back() == '/' || (a.size() == 2 && a[1] == ':')) return a + b;
  return a + pathSeparator() + b;
}

}  // namespace platform
