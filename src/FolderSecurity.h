// Who may change a folder: whether anyone but the administrators can make,
// change or remove entries in it, or its security, as its owner and its DACL
// tell. The launcher runs with an administrator's rights, and what it or its
// children take from a folder must come from one that only administrators
// can change: its own home (LauncherHome.h) and the folders on its
// children's PATH.
#pragma once

#include <windows.h>

#include "SysUtils.h"
#include "WinHandles.h"

// Which of a DACL's entries a judgement reads.
enum class TAceScope {
  // Those that apply to the folder itself; entries that only pass to what
  // will be made inside it (INHERIT_ONLY_ACE) grant nothing on it.
  kFolderItself,
  // All of them: also what they pass to files and folders made inside it.
  kFolderAndInside,
};

// Whether `sid` is one of the accounts that may change what only
// administrators change: SYSTEM, the Administrators group, and the system's
// installer service (TrustedInstaller).
bool IsAdministrativeSid(const SID* sid);

// Whether the folder whose owner is `owner` and whose DACL is `dacl` lets
// anyone but the administrators (see IsAdministrativeSid) create, write or
// delete entries in it or change its security:
// - an owner who is not an administrator, since an owner may always change
//   the DACL; a missing owner counts as one;
// - a missing (null) DACL, which grants everyone everything;
// - an allowing entry of `scope` for any other account (Everyone,
//   Authenticated Users, Users, INTERACTIVE, a user's own SID and every
//   other) with a right in `writeRights`; CREATOR OWNER and OWNER RIGHTS
//   stand for the owner, judged above, and count for nothing themselves. An
//   allowing entry of a kind that is not read here counts as granting to
//   someone else. Denying entries change nothing: the question is whether
//   something is granted, wherever its entry lies.
bool LetsOthersWrite(const SID* owner, const ACL* dacl, TAceScope scope, ACCESS_MASK writeRights);

// The rights that let an account put a file or program into a folder, or
// take the folder's security for itself: adding a file or a subfolder
// (FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY, which are also the bits of writing
// and appending data), deleting what it holds (FILE_DELETE_CHILD),
// WRITE_DAC, WRITE_OWNER, and the generic rights that include them.
constexpr ACCESS_MASK kFolderWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                                           FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER |
                                           GENERIC_WRITE | GENERIC_ALL;

// The owner and DACL of an open file or folder, as Windows tells them.
class TFolderSecurity {
 public:
  // Reads them through `folder`, which must have been opened with
  // READ_CONTROL. Error() tells why they could not be read.
  explicit TFolderSecurity(HANDLE folder);

  DWORD Error() const { return FError; }
  // Both point into the descriptor that Windows gave, held here; null when
  // they could not be read, and a null DACL where the folder has none.
  const SID* Owner() const { return static_cast<const SID*>(FOwner); }
  const ACL* Dacl() const { return FDacl; }

 private:
  PSID FOwner = nullptr;
  PACL FDacl = nullptr;
  PSECURITY_DESCRIPTOR FRead = nullptr;
  DWORD FError;
  UniqueLocalMemory FDescriptor;
};

// Opens the folder at `path` itself to read its security, never what a
// link or junction there points to. Its attributes (GetFileAttributesW) tell
// whether it is one: FILE_ATTRIBUTE_REPARSE_POINT.
UniqueHandle OpenFolderItself(const WideString& path);
