// May this file be run, and from where: a program that runs with an
// administrator's rights starts another program file only from a copy that
// only administrators can change, in a folder of its own, and a signed
// program only when that copy carries its own publisher's signature, intact.
// The copy is held from the check until after the start, so that the file
// started is the file checked.
#pragma once

#include <windows.h>

#include <optional>
#include <vector>

#include "SysUtils.h"
#include "WinHandles.h"

// A signing certificate as its encoded (DER) bytes: two certificates are the
// same when these are, whatever names they carry.
using TCertificate = std::vector<BYTE>;

// The certificate that signed this program, when the program as loaded
// carries an Authenticode signature; std::nullopt when it carries none, as a
// development build does. Signed, but no certificate to be had from the
// signature in the program's file (the file no longer at its path, held open
// for writing elsewhere, or its signature unreadable): an empty certificate,
// which permits nothing. Raises Exception when wintrust.dll cannot be had.
std::optional<TCertificate> ProgramPublisher();

// How the copy's bytes are written; another writer can stand in for
// WriteFile in tests, to fail as a full disk does.
using TWriteFile = BOOL(WINAPI*)(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                                 LPOVERLAPPED overlapped);

// The security that a folder for an elevated child is made with: owned by
// the Administrators group, with a protected DACL (nothing inherited from
// above) that grants full control to SYSTEM and to the Administrators group,
// inherited by everything made inside, and to no one else; not even to the
// user, whose unelevated processes carry the same user SID. Empty when
// Windows cannot build it. Raises Exception when advapi32.dll cannot be had.
UniqueLocalMemory ProtectedFolderSecurity();

// Whether the program file at `path` may be started by a program whose
// publisher is `publisher` (as ProgramPublisher gives it), and where it is
// started from: a copy that only administrators can change, in a folder of
// its own for the children to work in. Start the copy, and only while the
// permit lives.
class TStartPermit {
 public:
  // Opens `path` once, sharing reading alone, and copies its bytes through
  // that handle (with `write`) into a new folder under `windowsFolder`\Temp
  // made with ProtectedFolderSecurity, under a name from the system's random
  // generator that no existing folder has, keeping the file's name. Then
  // opens the copy, again sharing reading alone, so that while the permit
  // lives no one can write, rename or delete it, and holds it.
  // No publisher: granted once the copy stands. A publisher: granted only
  // when Windows finds the copy's embedded signature intact and valid
  // (WinVerifyTrust's generic verification through the held handle, with no
  // user interface and no revocation check) and its signing certificate is
  // `publisher` itself; refused for no signature or a broken, untrusted or
  // other certificate's one, and for an empty publisher. Not granted either
  // when the copy cannot be made: `path` missing or open elsewhere for
  // writing or deleting, the folder or the copy not to be made (Error()
  // tells why). Raises Exception when a system DLL it needs cannot be had;
  // what it made is removed then too.
  TStartPermit(const WideString& path, const WideString& windowsFolder,
               const std::optional<TCertificate>& publisher, TWriteFile write = WriteFile);

  bool Granted() const { return FGranted; }
  // The Windows error that kept the copy from being made; ERROR_SUCCESS once
  // it was made, whether the check then granted or refused.
  DWORD Error() const { return FError; }
  // The copy to start; empty when none was made.
  const WideString& Path() const { return FPath; }
  // The folder that holds the copy, for the children to work in; empty when
  // none was made.
  const WideString& Folder() const { return FFolder.Path(); }

 private:
  // Removes the folder, with whatever the children left in it, when the
  // permit goes (see RemoveFolderTree).
  class TOwnedFolder {
   public:
    TOwnedFolder() = default;
    TOwnedFolder(const TOwnedFolder&) = delete;
    TOwnedFolder& operator=(const TOwnedFolder&) = delete;
    ~TOwnedFolder();
    void Own(const WideString& path) { FPath = path; }
    const WideString& Path() const { return FPath; }

   private:
    WideString FPath;
  };

  DWORD Copy(const WideString& path, const WideString& windowsFolder, TWriteFile write);

  // Declared before the held copy, so that the copy is closed first.
  TOwnedFolder FFolder;
  WideString FPath;
  UniqueHandle FFile;
  DWORD FError = ERROR_SUCCESS;
  bool FGranted = false;
};
