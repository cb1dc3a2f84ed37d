#pragma once
// Where the system's own files of vellum live (those of the sshd helper, which
// an administrator sets up), and which paths name a place whatever the
// current directory is.

#include <string>

namespace platform {

// The system-wide configuration directory: /etc/vellum; on Windows
// vellum in the ProgramData folder (C:\ProgramData\vellum), as the system
// knows that folder.
std::string systemConfigDir();

// The system-wide cache directory: /var/cache/vellum; on Windows the cache
// folder in systemConfigDir() (C:\ProgramData\vellum\cache).
std::string systemCacheDir();

// Whether `path` is absolute: it begins with "/". On Windows also with "\"
// (either then names the current drive's root, and two begin a UNC path) or
// with a drive and a separator ("C:\", "C:/"); "C:file" depends on the
// drive's current directory and is not.
bool isAbsolutePath(const std::string& path);

}  // namespace platform
