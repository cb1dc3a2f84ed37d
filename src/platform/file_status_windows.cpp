#include "platform/file_status.h"

namespace platform {

// Only the sshd helper asks, and it is built for POSIX systems alone.

std::uint32_t effectiveUser() { return 0; }

util::Status checkOnlyWritableBy(const std::string& path, std::uint32_t) {
  return util::fail("cannot check who may change " + path + ": not supported on Windows");
}

util::Result<util::Time> modificationTime(const std::string& path) {
  return util::fail("cannot read the modification time of " + path + ": not supported on Windows");
}

util::Status touch(const std::string& path) {
  return util::fail("cannot set the modification time of " + path + ": not supported on Windows");
}

}  // namespace platform
