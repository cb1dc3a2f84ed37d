#pragma once
// Security identifiers (the accounts of Windows access lists and tokens), for
// the Windows platform files only: who this process runs as, who runs another
// process, the well-known accounts, and their names as an administrator reads
// them.

#include <windows.h>

#include <string>
#include <vector>

#include "util/error.h"

namespace platform {

// A security identifier held by value (a SID is a variable-length blob).
class Sid final {
 public:
  Sid() = default;
  // Copies the SID that `sid` points to; an invalid one gives an empty Sid.
  explicit Sid(PSID sid);
  bool empty() const { return bytes_.empty(); }
  // For the Windows functions that take a PSID; they do not write through it.
  PSID get() const { return empty() ? nullptr : const_cast<BYTE*>(bytes_.data()); }
  bool operator==(const Sid& other) const;

 private:
  std::vector<BYTE> bytes_;
};

// The user this process runs as (its token's user).
util::Result<Sid> currentUserSid();
// The user the process `pid` runs as; fails when the process cannot be opened
// or its token read.
util::Result<Sid> processUserSid(DWORD pid);
// A well-known account or group: WinLocalSystemSid, WinBuiltinAdministratorsSid…
Sid wellKnownSid(WELL_KNOWN_SID_TYPE type);
// The TrustedInstaller service account (NT SERVICE\TrustedInstaller).
Sid trustedInstallerSid();
// "DOMAIN\name" where the system knows the account, else the SID's "S-1-…" form.
std::string accountName(const Sid& sid);

}  // namespace platform
