/*
 * Reads the process environment and derives per-user directories from it. The directory lookups
 * treat a variable set to empty text as not set.
 */
#include <cstdlib>

#include "platform/env.h"

namespace platform {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

util::Result<std::string> userConfigDir() {
  if (auto xdg = getEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    if ((*xdg)[0] != '/') return util::fail("path in $XDG_CONFIG_HOME is relative");
    return *xdg;
  }
  auto home = getEnv("HOME");
  if (!home || home->empty()) return util::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return *home + "/.config";
}

util::Result<std::string> homeDir() {
  auto home = getEnv("HOME");
  if (!home || home->empty()) return util::fail("$HOME is not defined");
  return *home;
}

char pathSeparator() { return '/'; }

// An empty `a` adds no separator, so the result stays relative: "" and "x" give "x", while "/tmp/"
// and "x" give "/tmp/x".
std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == pathSeparator()) return a + b;
  return a + pathSeparator() + b;
}

}  // namespace platform
