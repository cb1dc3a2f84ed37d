#include "platform/private_security_windows.h"

#include <vector>

#include "platform/security_windows.h"
#include "platform/system_error.h"

namespace platform {

struct PrivateSecurity::Parts {
  Sid user;
  Sid system;
  std::vector<BYTE> acl;  // an ACL, aligned as InitializeAcl needs (DWORD)
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
};

namespace {

util::Error descriptorError(const char* step) {
  return util::Error(std::string("cannot make a private access list: ") + step + ": " +
                     systemErrorText(GetLastError()));
}

}  // namespace

bool isPrivateMode(unsigned mode) { return (mode & 077) == 0; }

PrivateSecurity::PrivateSecurity(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
PrivateSecurity::PrivateSecurity(PrivateSecurity&&) noexcept = default;
PrivateSecurity& PrivateSecurity::operator=(PrivateSecurity&&) noexcept = default;
PrivateSecurity::~PrivateSecurity() = default;

SECURITY_ATTRIBUTES* PrivateSecurity::attributes() const { return &parts_->attributes; }
PSECURITY_DESCRIPTOR PrivateSecurity::descriptor() const { return &parts_->descriptor; }

util::Result<PrivateSecurity> privateSecurity(PrivateEntry entry) {
  auto user = currentUserSid();
  if (!user) return util::failWrap("cannot make a private access list", user.error());
  auto parts = std::make_unique<PrivateSecurity::Parts>();
  parts->user = std::move(*user);
  parts->system = wellKnownSid(WinLocalSystemSid);
  if (parts->system.empty()) return util::fail(descriptorError("SYSTEM"));

  // A folder passes both entries on to the files and folders made inside, so
  // that what another program (ssh-keygen) writes there is private too.
  const BYTE inherit = entry == PrivateEntry::directory ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  const Sid* const accounts[] = {&parts->user, &parts->system};
  DWORD size = sizeof(ACL);
  for (const Sid* sid : accounts) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid->get());
  size = (size + sizeof(DWORD) - 1) & ~static_cast<DWORD>(sizeof(DWORD) - 1);
  parts->acl.assign(size, 0);
  auto* acl = reinterpret_cast<PACL>(parts->acl.data());
  if (!InitializeAcl(acl, size, ACL_REVISION)) return util::fail(descriptorError("InitializeAcl"));
  for (const Sid* sid : accounts) {
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid->get()))
      return util::fail(descriptorError("AddAccessAllowedAceEx"));
  }

  SECURITY_DESCRIPTOR* sd = &parts->descriptor;
  if (!InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION))
    return util::fail(descriptorError("InitializeSecurityDescriptor"));
  // The user as owner: an elevated administrator's files would otherwise be
  // owned by the Administrators group, which may always rewrite the list.
  if (!SetSecurityDescriptorOwner(sd, parts->user.get(), FALSE))
    return util::fail(descriptorError("SetSecurityDescriptorOwner"));
  if (!SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE)) return util::fail(descriptorError("SetSecurityDescriptorDacl"));
  // Protected: the folder's inheritable entries (Users, Authenticated Users
  // on a redirected or second drive) are not added to these.
  if (!SetSecurityDescriptorControl(sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return util::fail(descriptorError("SetSecurityDescriptorControl"));

  parts->attributes.nLength = sizeof parts->attributes;
  parts->attributes.lpSecurityDescriptor = sd;
  parts->attributes.bInheritHandle = FALSE;
  return PrivateSecurity(std::move(parts));
}

}  // namespace platform
