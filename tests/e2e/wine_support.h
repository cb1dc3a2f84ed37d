#pragma once
// For the end-to-end tests that run Windows programs under Wine.

#include <cstdlib>
#include <string>

namespace e2e {

// The user's Windows build cache, which holds the one Wine prefix that every
// Wine process of a test must share; wine.sh finds it through
// VELLUM_WINDOWS_CACHE, whatever fresh HOME a test gives the program.
inline std::string windowsCache() {
  if (const char* c = std::getenv("VELLUM_WINDOWS_CACHE"); c != nullptr && *c != '\0') return c;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && *x != '\0') {
    return std::string(x) + "/vellum-windows";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.cache/vellum-windows";
}

// Wine shows the Linux root directory as drive Z:.
inline std::string winPath(const std::string& unixPath) {
  std::string p = "Z:" + unixPath;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

}  // namespace e2e
