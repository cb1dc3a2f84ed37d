#include <fmt/format.h>

#include "platform/owner.h"

namespace platform {

// Only the sshd helper asks, and it is built for POSIX systems alone.

util::Result<EntryOwner> ownerOf(const std::string& path) {
  return util::fail("cannot tell who owns " + path + ": not supported on Windows");
}

std::string accountName(std::uint32_t uid) { return fmt::format("uid {}", uid); }

util::Result<bool> canWriteAndSearch(const std::string& path) {
  return util::fail("cannot check the permissions of " + path + ": not supported on Windows");
}

}  // namespace platform
