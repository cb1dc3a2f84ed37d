#pragma once
// Files and directories. Errors read like "open PATH: no such file or
// directory"; a missing file is recognisable through NotFound.

#include <string>

#include "util/error.h"

namespace platform {

// Attached to errors about a path that does not exist.
struct NotFound final : util::ErrorDetail {};

bool isNotFound(const util::Error& e);

util::Result<std::string> readFile(const std::string& path);

// Creates the file with `mode` when missing, else truncates and rewrites it.
util::Status writeFile(const std::string& path, const std::string& data, unsigned mode);

// Writes a temporary file with `mode` in the same directory and renames it
// over `path`, so that a crash never leaves a half-written file behind.
util::Status writeFileAtomic(const std::string& path, const std::string& data, unsigned mode);

// Creates the directory and any missing parents with `mode`.
util::Status mkdirAll(const std::string& path, unsigned mode);

enum class Existence { exists, missing, unknown };
// Whether a file system entry exists at `path` (symbolic links not followed);
// unknown when the look-up fails for another reason (permission denied).
Existence lookUp(const std::string& path);

// The directory part of a path ("." when there is none).
std::string dirName(const std::string& path);

// A new, uniquely named file in the default temporary directory, made from a
// pattern whose last "*" is replaced by random characters; mode 0600.
struct TempFile {
  std::string path;
  int fd = -1;
};
util::Result<TempFile> createTemp(const std::string& pattern);
util::Status writeAll(int fd, const std::string& data, const std::string& path);
util::Status closeFile(int fd, const std::string& path);
void removeFile(const std::string& path);

}  // namespace platform
