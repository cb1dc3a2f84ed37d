/*
 * Fixed directories, and a path test that looks only at the first character.
 */
#include "platform/system_dirs.h"

namespace platform {

std::string systemConfigDir() { return "/etc/vellum"; }

std::string systemCacheDir() { return "/var/cache/vellum"; }

bool isAbsolutePath(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace platform
