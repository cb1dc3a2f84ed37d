#pragma once
// The environment and the per-user directories.

#include <optional>
#include <string>

#include "util/error.h"

namespace platform {

// The variable's value, or none when it is not set.
std::optional<std::string> getEnv(const std::string& name);

// The per-user configuration directory: %AppData% on Windows when set, else
// the roaming AppData folder the system knows for the user; elsewhere
// $XDG_CONFIG_HOME when set (it must be absolute), else $HOME/.config.
util::Result<std::string> userConfigDir();

// The user's home directory: on Windows %USERPROFILE% when set, else the
// profile folder the system knows for the user.
util::Result<std::string> homeDir();

// The platform's path separator, and joining with it.
char pathSeparator();
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace platform
