// vellum-authorized-keys as it would run on Windows for the end-to-end tests
// under Wine (tests/e2e/authorized_keys_windows_test.cpp). Wine gives every
// file the account of its Unix owner, which for the files those tests make is
// the account this process runs as (root's, as the Linux program's files are
// root's), and never SYSTEM or Administrators: so the program itself refuses
// every configuration there. This twin, the same program in every other
// respect, takes that account for SYSTEM in the owners and access lists that
// Wine reports, by replacing the library's viewedSecurity (which it may, as
// its definition lives alone in its object file); every other account and
// right is decided as the program decides it.

#include "platform/access_windows.h"
#include "platform/security_windows.h"

namespace platform {

EntrySecurity viewedSecurity(const std::string& /*path*/, EntrySecurity read) {
  static const Sid self = currentUserSid().value_or(Sid());
  static const Sid system = wellKnownSid(WinLocalSystemSid);
  if (self.empty()) return read;
  if (read.owner == self) read.owner = system;
  for (AccessEntry& e : read.dacl) {
    if (e.sid == self) e.sid = system;
  }
  return read;
}

}  // namespace platform
