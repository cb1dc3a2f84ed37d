#pragma once
// The environment and the per-user directories.

#include <optional>
#include <string>

#include "util/error.h"

namespace platform {

// The variable's value, or none when it is not set.
std::optional<std::string> getEnv(const std::string& name);

// The per-user configuration directory: %AppData% on Windows; elsewhere
// $XDG_CONFIG_HOME when set (it must be absolute), else $HOME/.config.
util::Result<std::string> userConfigDir();

// The user's home directory.
util::Result<std::string> homeDir();

// The platform's path separator, and joining with it.
char pathSeparator();
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace platform
