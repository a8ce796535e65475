// The launcher's home: one folder in the Windows folder itself, where no
// one but an administrator may make an entry, that holds the launcher's own
// additions to the machine: the install lock, and the folders its children
// run in (TStartPermit in ProtectedFolder.h). A name in the Windows
// folder's Temp, or in the Global\ namespace, any user may take first, or
// take over once the launcher has let it go.
#pragma once

#include <windows.h>

#include "Outcome.h"
#include "SysUtils.h"
#include "WinHandles.h"

// Why the launcher will not use a home that was there before it.
enum class THomeRefusal {
  kNone,
  // A link or junction (a reparse point) in its place: what it points to
  // can change, and was never the launcher's.
  kLink,
  // A file of that name.
  kNotAFolder,
  // Owned by someone other than SYSTEM, Administrators or TrustedInstaller,
  // who may change its DACL.
  kOwner,
  // Its DACL lets someone else create, write or delete entries in it or
  // change its security, on the folder or on what is made inside it.
  kOthersMayWrite,
};

// The rights in a home's DACL that no one but an administrator may hold:
// those that let a user put a file into a folder or take its security
// (kFolderWriteRights), and deleting the folder itself.
ACCESS_MASK HomeWriteRights();

// The judgement of a home that was there before: its attributes as Windows
// tells them (FILE_ATTRIBUTE_...), and its owner and DACL. kNone when it is
// a folder of its own that only administrators can change.
THomeRefusal JudgeHome(DWORD attributes, const SID* owner, const ACL* dacl);

// Where the home lies in the Windows folder `windowsFolder`: "TQuillpak" in
// it; the bare name where that folder is empty.
WideString HomePath(const WideString& windowsFolder);

// Makes the home in `windowsFolder` (see HomePath) with
// ProtectedFolderSecurity (owner Administrators; SYSTEM and Administrators
// alone have any right, which everything made inside inherits). One that is
// there already is opened itself, never what a link there points to, and
// judged (JudgeHome): its refusal. Windows' error where it can be neither
// made nor read, ERROR_PATH_NOT_FOUND where the Windows folder is empty.
// Raises Exception when advapi32.dll cannot be had.
TOutcome<THomeRefusal> MakeHome(const WideString& windowsFolder);

// The machine's one install: a file in the home, held open without sharing
// once taken until the lock goes. A second launcher cannot open it while
// the first holds it; Windows closes it when the process ends, however it
// ends, so the lock is never left behind. No object that another program
// makes, under any name, takes it.
class TInstallLock {
 public:
  TInstallLock() = default;
  TInstallLock(const TInstallLock&) = delete;
  TInstallLock& operator=(const TInstallLock&) = delete;

  // Opens, or makes, the lock's file in `home`: done, or
  // ERROR_SHARING_VIOLATION while another launcher holds it, or another
  // Windows error when it cannot be opened at all. Call once.
  TOutcome<> Take(const WideString& home);

 private:
  UniqueHandle FFile;
};
