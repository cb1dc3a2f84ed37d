/*
 * Makes Sid values from process tokens, well-known types and a fixed SID string, and turns a Sid
 * back into readable text. Both user lookups go through tokenUser and report failure as an error,
 * while the fixed accounts report it as an empty Sid. Each Sid owns a copy of its bytes, so system
 * buffers can be released straight after.
 */
#include "platform/security_windows.h"

#include <sddl.h>

#include <memory>

#include "platform/system_error.h"
#include "platform/unique_handle_windows.h"
#include "platform/wide_windows.h"

namespace platform {
namespace {

util::Result<Sid> tokenUser(HANDLE process, const std::string& whose) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw))
    return util::fail("cannot read the token of " + whose + ": " + systemErrorText(GetLastError()));
  const UniqueHandle token(raw);
  DWORD size = 0;
  // Called without a buffer only to learn the size, so its failure is expected and not checked.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size ? size : sizeof(TOKEN_USER));
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size))
    return util::fail("cannot read the token of " + whose + ": " + systemErrorText(GetLastError()));
  // User.Sid points into `buffer`, so it must be copied before returning.
  return Sid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

}  // namespace

Sid::Sid(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return;
  // The length depends on the sub-authority count: S-1-5-18 has one, giving 8 + 4 = 12 bytes.
  const DWORD n = GetLengthSid(sid);
  bytes_.assign(static_cast<const BYTE*>(sid), static_cast<const BYTE*>(sid) + n);
}

bool Sid::operator==(const Sid& other) const {
  // get() is null for an empty Sid, which EqualSid cannot take; two empty ones compare equal.
  if (empty() || other.empty()) return empty() && other.empty();
  return EqualSid(get(), other.get()) != 0;
}

util::Result<Sid> currentUserSid() { return tokenUser(GetCurrentProcess(), "this process"); }

util::Result<Sid> processUserSid(DWORD pid) {
  const std::string whose = "process " + std::to_string(pid);
  HANDLE raw = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (raw == nullptr) return util::fail("cannot open " + whose + ": " + systemErrorText(GetLastError()));
  const UniqueHandle process(raw);
  return tokenUser(process.get(), whose);
}

Sid wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  if (!CreateWellKnownSid(type, nullptr, buffer, &size)) return Sid();
  return Sid(buffer);
}

Sid trustedInstallerSid() {
  // A service SID is derived from the service name; this is the one for
  // "TrustedInstaller", as every Windows since Vista has it.
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &sid)) return Sid();
  // Copied before LocalFree releases the system's allocation.
  Sid held(sid);
  LocalFree(sid);
  return held;
}

std::string accountName(const Sid& sid) {
  if (sid.empty()) return "an unknown account";
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLen = 256;
  DWORD domainLen = 256;
  SID_NAME_USE use;
  // Any failure, a name too long for the buffers included, falls through to the SID's text form.
  if (LookupAccountSidW(nullptr, sid.get(), name, &nameLen, domain, &domainLen, &use)) {
    const std::string user = narrow(name);
    const std::string dom = narrow(domain);
    return dom.empty() ? user : dom + "\\" + user;
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid.get(), &text)) return "an unknown account";
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

}  // namespace platform
