#include <windows.h>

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

// The roaming application-data directory, as every Windows program finds it.
util::Result<std::string> userConfigDir() {
  auto dir = getEnv("AppData");
  if (!dir || dir->empty()) return util::fail("%AppData% is not defined");
  return *dir;
}

util::Result<std::string> homeDir() {
  auto home = getEnv("USERPROFILE");
  if (!home || home->empty()) return util::fail("%userprofile% is not defined");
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
