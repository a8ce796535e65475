// Who may change a folder, judged from its owner and DACL: for a folder on a
// child's PATH (what applies to the folder itself) and for the launcher's
// home (what applies inside it too, and deleting it). Each row's descriptor
// is written as Windows' own text for it (SDDL) and converted by Windows.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "FolderSecurity.h"
#include "LauncherHome.h"
#include "WinHandles.h"

namespace {

// The system's installer service, which owns Windows' own folders.
#define TRUSTED_INSTALLER "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
// A user's own account, as a domain or the machine numbers it.
#define A_USER "S-1-5-21-1004336348-1177238915-682003330-1001"

constexpr DWORD kFolder = FILE_ATTRIBUTE_DIRECTORY;

const struct {
  const char* name;
  const wchar_t* sddl;
  // Whether the folder may stay on a child's PATH.
  bool path_keeps;
  // What the launcher makes of it as its home.
  THomeRefusal home;
  DWORD attributes = kFolder;
} kRows[] = {
    {"the launcher's own", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, THomeRefusal::kNone},
    // System32 as Windows sets it: users read and run, CREATOR OWNER has
    // full control of what its creator makes inside.
    {"a system folder",
     L"O:" TRUSTED_INSTALLER "D:PAI(A;;FA;;;" TRUSTED_INSTALLER ")(A;CIIO;GA;;;" TRUSTED_INSTALLER
     ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
     "(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;S-1-15-2-1)",
     true, THomeRefusal::kNone},
    // A tool installed in a drive's root inherits what the root gives
    // Authenticated Users: to change what it holds.
    {"a tool folder in a drive's root",
     L"O:BAD:AI(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)"
     "(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)",
     false, THomeRefusal::kOthersMayWrite},
    {"Everyone may add a file", L"O:BAD:(A;;FA;;;BA)(A;;0x2;;;WD)", false,
     THomeRefusal::kOthersMayWrite},
    {"Users may add a folder", L"O:BAD:(A;;FA;;;BA)(A;;0x4;;;BU)", false,
     THomeRefusal::kOthersMayWrite},
    {"INTERACTIVE may delete what it holds", L"O:BAD:(A;;FA;;;BA)(A;;0x40;;;IU)", false,
     THomeRefusal::kOthersMayWrite},
    {"Authenticated Users may change the DACL", L"O:BAD:(A;;FA;;;BA)(A;;WD;;;AU)", false,
     THomeRefusal::kOthersMayWrite},
    {"Users may take ownership", L"O:BAD:(A;;FA;;;BA)(A;;WO;;;BU)", false,
     THomeRefusal::kOthersMayWrite},
    {"Everyone may write, generically", L"O:BAD:(A;;FA;;;BA)(A;;GW;;;WD)", false,
     THomeRefusal::kOthersMayWrite},
    {"Users have all rights, generically", L"O:BAD:(A;;FA;;;BA)(A;;GA;;;BU)", false,
     THomeRefusal::kOthersMayWrite},
    {"a user's own account may change it", L"O:BAD:(A;;FA;;;SY)(A;;0x1301bf;;;" A_USER ")", false,
     THomeRefusal::kOthersMayWrite},
    {"owned by a user, who may always change its DACL", L"O:" A_USER "D:P(A;;FA;;;SY)", false,
     THomeRefusal::kOwner},
    {"owned by Everyone", L"O:WDD:P(A;;FA;;;SY)", false, THomeRefusal::kOwner},
    {"owned by SYSTEM", L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", true, THomeRefusal::kNone},
    {"owned by the installer service",
     L"O:" TRUSTED_INSTALLER "D:P(A;;FA;;;" TRUSTED_INSTALLER ")(A;;0x1200a9;;;BU)", true,
     THomeRefusal::kNone},
    {"an empty DACL, which grants no one anything", L"O:BAD:P", true, THomeRefusal::kNone},
    {"users may read and run", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", true,
     THomeRefusal::kNone},
    // Grants only what will be made inside: nothing on the folder itself,
    // but the lock's file in the home would inherit it.
    {"users may write what is made inside", L"O:BAD:P(A;;FA;;;BA)(A;OICIIO;GW;;;BU)", true,
     THomeRefusal::kOthersMayWrite},
    {"CREATOR OWNER has what its creator makes", L"O:BAD:P(A;;FA;;;BA)(A;OICIIO;GA;;;CO)", true,
     THomeRefusal::kNone},
    // CREATOR GROUP becomes the creator's primary group, which may hold
    // every user of the machine.
    {"CREATOR GROUP has what its creator makes", L"O:BAD:P(A;;FA;;;BA)(A;OICIIO;GA;;;CG)", true,
     THomeRefusal::kOthersMayWrite},
    {"a user may delete the folder itself", L"O:BAD:P(A;;FA;;;BA)(A;;SD;;;" A_USER ")", true,
     THomeRefusal::kOthersMayWrite},
    // Whether Windows reads the deny first does not matter: the question is
    // what is granted.
    {"a grant behind a deny", L"O:BAD:(D;;FA;;;WD)(A;;FA;;;WD)", false,
     THomeRefusal::kOthersMayWrite},
    {"a link in the home's place", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true,
     THomeRefusal::kLink, kFolder | FILE_ATTRIBUTE_REPARSE_POINT},
    {"a file in the home's place", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true,
     THomeRefusal::kNotAFolder, FILE_ATTRIBUTE_NORMAL},
};

TEST(FolderSecurity, OnlyAdministratorsMayChangeWhatTheLauncherTakesFrom) {
  for (const auto& row : kRows) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(row.sddl, SDDL_REVISION_1,
                                                                     &descriptor, nullptr))
        << row.name << ": " << GetLastError();
    const UniqueLocalMemory owned(descriptor);
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) << row.name;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) << row.name;
    ASSERT_TRUE(present) << row.name << ": the text gave no DACL";
    const auto* sid = static_cast<const SID*>(owner);
    EXPECT_EQ(!LetsOthersWrite(sid, dacl, TAceScope::kFolderItself, kFolderWriteRights),
              row.path_keeps)
        << row.name;
    EXPECT_EQ(JudgeHome(row.attributes, sid, dacl), row.home) << row.name;
  }
}

// No DACL at all grants everyone everything; an entry cut short, or of a
// kind whose grantee is not read, counts as granting to someone else.
TEST(FolderSecurity, WhatCannotBeReadGrantsToAnyone) {
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(administrators);
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
  const auto* owner = reinterpret_cast<const SID*>(administrators);
  EXPECT_TRUE(LetsOthersWrite(owner, nullptr, TAceScope::kFolderItself, kFolderWriteRights))
      << "no DACL";
  EXPECT_EQ(JudgeHome(kFolder, owner, nullptr), THomeRefusal::kOthersMayWrite) << "no DACL";

  alignas(ACL) BYTE buffer[sizeof(ACL) + sizeof(ACCESS_ALLOWED_OBJECT_ACE) + SECURITY_MAX_SID_SIZE];
  auto* dacl = reinterpret_cast<ACL*>(buffer);
  ASSERT_TRUE(InitializeAcl(dacl, sizeof(buffer), ACL_REVISION_DS));
  // An object entry for the Administrators, without object types: its
  // header, its mask, its flags, then the SID.
  struct {
    ACE_HEADER header;
    ACCESS_MASK mask;
    DWORD flags;
    BYTE sid[SECURITY_MAX_SID_SIZE];
  } object{{ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, 0}, FILE_ADD_FILE, 0, {}};
  std::memcpy(object.sid, administrators, size);
  object.header.AceSize = static_cast<WORD>(offsetof(decltype(object), sid) + size);
  ASSERT_TRUE(AddAce(dacl, ACL_REVISION_DS, MAXDWORD, &object, object.header.AceSize))
      << GetLastError();
  EXPECT_TRUE(LetsOthersWrite(owner, dacl, TAceScope::kFolderItself, kFolderWriteRights))
      << "an object entry, whose grantee is not read";

  ASSERT_TRUE(InitializeAcl(dacl, sizeof(buffer), ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(dacl, ACL_REVISION, FILE_GENERIC_READ, administrators));
  EXPECT_FALSE(LetsOthersWrite(owner, dacl, TAceScope::kFolderItself, kFolderWriteRights));
  dacl->AceCount = 2;
  EXPECT_TRUE(LetsOthersWrite(owner, dacl, TAceScope::kFolderItself, kFolderWriteRights))
      << "an entry beyond the DACL's end";
}

}  // namespace
