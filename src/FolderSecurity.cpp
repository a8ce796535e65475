#include "FolderSecurity.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "SystemLibraries.h"

namespace {

// A SID as its authority and sub-authorities, to be told apart from the
// bytes of another without asking Windows.
struct TKnownSid {
  BYTE Authority;
  std::initializer_list<DWORD> SubAuthorities;
};

// The last byte of the identifier authorities below; the five before it are 0.
constexpr BYTE kCreatorAuthority = 3;  // SECURITY_CREATOR_SID_AUTHORITY
constexpr BYTE kNtAuthority = 5;       // SECURITY_NT_AUTHORITY
constexpr size_t kAuthorityBytes = sizeof(SID_IDENTIFIER_AUTHORITY::Value);

const TKnownSid kSystem{kNtAuthority, {SECURITY_LOCAL_SYSTEM_RID}};
const TKnownSid kAdministrators{kNtAuthority,
                                {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};
// NT SERVICE\TrustedInstaller, which owns Windows' own folders: a service
// SID, whose sub-authorities Windows derives from the service's name.
const TKnownSid kTrustedInstaller{
    kNtAuthority,
    {SECURITY_SERVICE_ID_BASE_RID, 956008885, 3418522649, 1831038044, 1853292631, 2271478464}};
// Stand for the owner of the folder or of what is made inside it.
const TKnownSid kCreatorOwner{kCreatorAuthority, {SECURITY_CREATOR_OWNER_RID}};
const TKnownSid kOwnerRights{kCreatorAuthority, {SECURITY_CREATOR_OWNER_RIGHTS_RID}};

bool Is(const SID* sid, const TKnownSid& known) {
  if (sid->Revision != SID_REVISION || sid->SubAuthorityCount != known.SubAuthorities.size()) {
    return false;
  }
  for (size_t at = 0; at + 1 < kAuthorityBytes; ++at) {
    if (sid->IdentifierAuthority.Value[at] != 0) return false;
  }
  if (sid->IdentifierAuthority.Value[kAuthorityBytes - 1] != known.Authority) return false;
  return std::equal(known.SubAuthorities.begin(), known.SubAuthorities.end(),
                    static_cast<const DWORD*>(sid->SubAuthority));
}

// Whether an entry of `size` bytes holds the whole SID that starts at
// `offset` in it.
bool HoldsSid(const BYTE* entry, size_t size, size_t offset) {
  constexpr size_t kSidHeader = offsetof(SID, SubAuthority);
  if (offset + kSidHeader > size) return false;
  const auto* sid = reinterpret_cast<const SID*>(entry + offset);
  return offset + kSidHeader + sid->SubAuthorityCount * sizeof(DWORD) <= size;
}

}  // namespace

bool IsAdministrativeSid(const SID* sid) {
  return sid && (Is(sid, kSystem) || Is(sid, kAdministrators) || Is(sid, kTrustedInstaller));
}

bool LetsOthersWrite(const SID* owner, const ACL* dacl, TAceScope scope, ACCESS_MASK writeRights) {
  if (!IsAdministrativeSid(owner) || !dacl) return true;
  const BYTE* const first = reinterpret_cast<const BYTE*>(dacl);
  const BYTE* const end = first + dacl->AclSize;
  const BYTE* at = first + sizeof(ACL);
  for (WORD entry = 0; entry < dacl->AceCount; ++entry) {
    if (at + sizeof(ACE_HEADER) > end) return true;  // a DACL that is not whole grants anything
    const auto* header = reinterpret_cast<const ACE_HEADER*>(at);
    if (header->AceSize < sizeof(ACE_HEADER) || at + header->AceSize > end) return true;
    const BYTE* const next = at + header->AceSize;
    const bool applies =
        scope == TAceScope::kFolderAndInside || (header->AceFlags & INHERIT_ONLY_ACE) == 0;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // Both lay out their mask and SID alike.
        constexpr size_t kSidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
        if (!HoldsSid(at, header->AceSize, kSidOffset)) return true;
        const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(at);
        const auto* sid = reinterpret_cast<const SID*>(&allowed->SidStart);
        if (applies && (allowed->Mask & writeRights) != 0 && !IsAdministrativeSid(sid) &&
            !Is(sid, kCreatorOwner) && !Is(sid, kOwnerRights)) {
          return true;
        }
        break;
      }
      case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
        // Whom these grant to is not read here; each starts with its mask.
        if (header->AceSize < sizeof(ACE_HEADER) + sizeof(ACCESS_MASK)) return true;
        const auto* mask = reinterpret_cast<const ACCESS_MASK*>(at + sizeof(ACE_HEADER));
        if (applies && (*mask & writeRights) != 0) return true;
        break;
      }
      default:
        break;  // denies, audits and labels grant nothing
    }
    at = next;
  }
  return false;
}

TFolderSecurity::TFolderSecurity(HANDLE folder)
    : FError(Advapi32::GetSecurityInfo(folder, SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &FOwner, nullptr, &FDacl, nullptr, &FRead)),
      FDescriptor(FRead) {}

UniqueHandle OpenFolderItself(const WideString& path) {
  return UniqueHandle(CreateFileW(
      path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}
