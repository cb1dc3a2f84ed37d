#pragma once
// The Windows form of a private mode (0600 for a file, 0700 for a directory),
// for the Windows platform files: a security descriptor whose owner is this
// process's user and whose access list, protected from inheritance, lets in
// that user and SYSTEM alone, with full control. OpenSSH for Windows asks the
// same of private keys. Given at CreateFileW or CreateDirectoryW, it is the
// entry's from the start, so there is no moment in which the entry carries
// the list its folder would pass on.

#include <windows.h>

#include <memory>

#include "util/error.h"

namespace platform {

// Whether `mode` keeps a file from group and others (no bit of 077 set): the
// modes that a Windows file or directory gets privateSecurity for.
bool isPrivateMode(unsigned mode);

enum class PrivateEntry {
  file,
  directory,  // its entries are passed on to the files and folders made inside
};

// A security descriptor for one kind of entry, held with the owner and the
// access list it points to; it may be moved, and what attributes() returns
// stays valid while it lives.
class PrivateSecurity final {
 public:
  PrivateSecurity(PrivateSecurity&&) noexcept;
  PrivateSecurity& operator=(PrivateSecurity&&) noexcept;
  ~PrivateSecurity();

  // For the lpSecurityAttributes of CreateFileW and CreateDirectoryW (not
  // inheritable by child processes).
  SECURITY_ATTRIBUTES* attributes() const;
  PSECURITY_DESCRIPTOR descriptor() const;

 private:
  struct Parts;
  explicit PrivateSecurity(std::unique_ptr<Parts> parts);
  friend util::Result<PrivateSecurity> privateSecurity(PrivateEntry entry);

  std::unique_ptr<Parts> parts_;
};

// The descriptor for `entry`; fails only when this process's user cannot be
// read from its token.
util::Result<PrivateSecurity> privateSecurity(PrivateEntry entry);

}  // namespace platform
