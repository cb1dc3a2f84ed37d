#pragma once
// Files and directories. Errors read like "open PATH: no such file or
// directory"; a missing file is recognisable through NotFound.
//
// On Windows, a mode that keeps group and others out (0600, 0700) gives a
// file or directory made with it an access list of its own, for this user
// and SYSTEM alone (platform/private_security_windows.h); a mode without the
// owner's write bit makes a file read-only; paths longer than MAX_PATH are
// taken.

#include <cstddef>
#include <string>

#include "util/error.h"

namespace platform {

// Attached to errors about a path that does not exist.
struct NotFound final : util::ErrorDetail {};

bool isNotFound(const util::Error& e);

// Caps for whole-file reads, by kind of file: each lies far above any real
// file of its kind, and keeps a wrong path (a device, a huge file) from
// exhausting memory.
inline constexpr std::size_t kMaxKeyFileBytes = std::size_t{1} << 20;      // key files, .pub, attestations
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 20;    // configuration, watch state
inline constexpr std::size_t kMaxPinnedKeysBytes = std::size_t{64} << 20;  // one line per pinned key
inline constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;       // anything else

// The whole file. Only a regular file is read: a FIFO or a device ("read
// PATH: not a regular file") would block or never end; a file larger than
// `maxBytes` fails with "read PATH: larger than N bytes". The file is opened
// without blocking and its type checked on the open file.
util::Result<std::string> readFile(const std::string& path, std::size_t maxBytes = kMaxFileBytes);

// Creates the file with `mode` when missing, else truncates and rewrites it.
util::Status writeFile(const std::string& path, const std::string& data, unsigned mode);

// Writes a temporary file with `mode` in the same directory, flushes it to
// disk and renames it over `path` (on POSIX then syncs the directory), so that
// a crash leaves either the old file or the new one whole, perhaps beside a
// stray temporary file. Each step is reported to atomicReplaceStep
// (fault_points.h), where a test can stop the process. On Windows a target
// that another program holds open is waited for, about 2 seconds at most
// (platform/files_windows.h).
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
// pattern whose last "*" is replaced by random characters; mode 0600. Fails
// when the system names no temporary directory.
struct TempFile {
  std::string path;
  int fd = -1;
};
util::Result<TempFile> createTemp(const std::string& pattern);
util::Status writeAll(int fd, const std::string& data, const std::string& path);
util::Status closeFile(int fd, const std::string& path);
void removeFile(const std::string& path);

}  // namespace platform
