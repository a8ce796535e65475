// Where a program that runs with an administrator's rights starts another
// program file from: a copy that only administrators can change, in a new
// folder of its own under a name that no one can guess, held from the check
// (see MayStart) until after the start, so that the file started is the file
// checked. The folder lies in the launcher's home (LauncherHome.h) and goes
// with whatever the children left in it, but what they recorded to be moved
// when Windows next starts, unless something they started still runs. And
// the removal of a folder, whatever holds what it holds.
#pragma once

#include <windows.h>

#include "ChildProcess.h"
#include "Outcome.h"
#include "RestartRecords.h"
#include "SysUtils.h"
#include "StartDecision.h"
#include "WinHandles.h"

// How the copy's bytes are written; another writer can stand in for
// WriteFile in tests, to fail as a full disk does.
using TWriteFile = BOOL(WINAPI*)(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                                 LPOVERLAPPED overlapped);
// How the size of the file to copy is read, through its handle, and the
// free space of the volume it would be copied to; GetFileSizeEx and
// GetDiskFreeSpaceExW, or, in tests, stand-ins that tell of a file or a
// volume that a test cannot make.
using TFileSize = BOOL(WINAPI*)(HANDLE file, PLARGE_INTEGER size);
using TDiskFreeSpace = BOOL(WINAPI*)(LPCWSTR folder, PULARGE_INTEGER freeToCaller,
                                     PULARGE_INTEGER total, PULARGE_INTEGER totalFree);

// The calls through which a permit reads and copies the file.
struct TCopyCalls {
  TWriteFile Write = WriteFile;
  TFileSize Size = GetFileSizeEx;
  TDiskFreeSpace FreeSpace = GetDiskFreeSpaceExW;
};

// The security that a folder for an elevated child is made with: owned by
// the Administrators group, with a protected DACL (nothing inherited from
// above) that grants full control to SYSTEM and to the Administrators group,
// inherited by everything made inside, and to no one else; not even to the
// user, whose unelevated processes carry the same user SID. Empty when
// Windows cannot build it. Raises Exception when advapi32.dll cannot be had.
UniqueLocalMemory ProtectedFolderSecurity();

// Where a program file that may be started is started from: a copy that
// only administrators can change, in a folder of its own for the children to
// work in. Start the copy, and only while the permit lives.
class TStartPermit {
 public:
  // Grants nothing yet. The children's job is made with `jobCalls`.
  explicit TStartPermit(const TJobCalls& jobCalls = WindowsJobCalls());
  TStartPermit(const TStartPermit&) = delete;
  TStartPermit& operator=(const TStartPermit&) = delete;

  // Whether the program file at `path` may be started under `policy`, made
  // ready to be: opens `path` once, sharing reading alone, and reads its
  // size through that handle. Nothing is made, and the permit refused, when
  // MayCopy refuses that size, or FitsTheDrive the room on the volume of the
  // launcher's home `home`. Otherwise copies exactly that many bytes through
  // the handle into a new folder in `home` made with ProtectedFolderSecurity,
  // under a name from the system's random generator that no existing folder
  // has, keeping the file's name. Then opens the copy, again sharing reading
  // alone, so that while the permit lives no one can write, rename or delete
  // it, and holds it. Granted (Ok()) only when MayStart refuses nothing of
  // the copy, through the held handle (an unsigned policy without pins: once
  // the copy stands).
  // What is not a file on a volume (GetFileType), or ends before that size
  // or holds more, is not what was checked: under an archive pin refused
  // (TRefusal::kArchive), otherwise not copied (ERROR_BAD_FILE_TYPE,
  // ERROR_HANDLE_EOF or ERROR_FILE_INVALID). Not granted either when the
  // copy cannot be made, with Windows' error: `path` missing or open
  // elsewhere for writing or deleting, its size or the volume's free space
  // not to be read, the folder or the copy not to be made. What was made for
  // a copy not granted goes with the permit. Raises Exception when a system
  // DLL it needs cannot be had. Call once.
  TOutcome<TRefusal> Grant(const WideString& path, const WideString& home,
                           const TTrustPolicy& policy, const TCopyCalls& calls = TCopyCalls());

  // The copy to start; empty when none was made.
  const WideString& Path() const { return FPath; }
  // The folder that holds the copy, for the children to work in; empty when
  // none was made.
  const WideString& Folder() const { return FFolder.Path(); }
  // The job to start the children in (see ExecuteAndWait). Whether anything
  // in it still runs when the permit goes decides the folder's end.
  TChildJob& Job() { return FJob; }

 private:
  // When the permit goes: reads the restart records, then removes the
  // folder, with whatever the children left in it but what those name (see
  // RemoveFolderTree), once nothing of `job` runs; while something may,
  // keeps it as made, name taken, until Windows next starts (see
  // EmptyFolderUntilRestart).
  class TOwnedFolder {
   public:
    explicit TOwnedFolder(const TChildJob& job) : FJob(job) {}
    TOwnedFolder(const TOwnedFolder&) = delete;
    TOwnedFolder& operator=(const TOwnedFolder&) = delete;
    ~TOwnedFolder();
    void Own(const WideString& path) { FPath = path; }
    const WideString& Path() const { return FPath; }

   private:
    const TChildJob& FJob;
    WideString FPath;
  };

  // Grant up to the held copy, short of MayStart.
  TOutcome<TRefusal> Copy(const WideString& path, const WideString& home,
                          const TTrustPolicy& policy, const TCopyCalls& calls);

  // Declared before the folder, so that it is still there to be asked when
  // the folder's end is decided. Closing it ends nothing.
  TChildJob FJob;
  // Declared before the held copy, so that the copy is closed first.
  TOwnedFolder FFolder{FJob};
  WideString FPath;
  UniqueHandle FFile;
};

// Removes `folder` and everything in it, never following a link or junction
// found inside (the link itself goes), but what `records` name: that stays
// for Windows to move when it next starts (all of it, when the records could
// not be read). What cannot be removed now, such as a file that a process
// still holds open, or a folder that still holds what stays, is recorded for
// removal when Windows next starts (MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT), each folder after what it holds, and all of
// it after the records that were there, so that the moves come first. True
// when everything went now.
bool RemoveFolderTree(const WideString& folder, const TRestartRecords& records);

// Removes what `folder` holds, as RemoveFolderTree does, but keeps the folder
// itself as it was made, its owner and DACL untouched, and records it for
// removal when Windows next starts, after what could not go inside it. For a
// folder that a program still running may use.
void EmptyFolderUntilRestart(const WideString& folder, const TRestartRecords& records);
