// Every sentence that the launcher shows a user in a box, or writes to the
// event log where no one sees boxes, each whole in one place, so that a
// sentence quoted from a box is found by one search. Where a part of it
// changes from run to run (a path, a file's name, Windows' reason, an exit
// code), the sentence holds a placeholder, "%s", for it, filled in order by
// the function below it. The install sequence (Main) alone chooses which
// to show. The framework's own texts, of the exceptions it raises, stand
// beside what raises them (SysUtils.h, Registry.h, Forms.h,
// SystemLibraries.h).
#pragma once

#include <windows.h>

#include "LauncherHome.h"
#include "StartDecision.h"
#include "SysUtils.h"

// The prerequisite is missing: an information box of this caption.
inline constexpr char kPrerequisiteMissingText[] = "Please install Varnholt v5.0.388 first.";
inline constexpr char kPrerequisiteCaption[] = "Information";

// A second launcher while the first one installs: an information box of
// kPrerequisiteCaption.
inline constexpr char kAlreadyRunningText[] = "TQuillpak is already running.";
// The lock's file cannot be opened: Windows' reason.
inline constexpr char kLockFailedText[] = "TQuillpak cannot take its install lock: %s";

// The launcher's home: its path, then Windows' reason, or why it is refused.
inline constexpr char kHomeFailedText[] = "TQuillpak cannot make its folder %s: %s";
inline constexpr char kHomeIsALinkText[] =
    "TQuillpak will not use its folder %s: it is a link or junction. Nothing was started.";
inline constexpr char kHomeNotAFolderText[] =
    "TQuillpak will not use its folder %s: it is not a folder. Nothing was started.";
inline constexpr char kHomeOwnerText[] =
    "TQuillpak will not use its folder %s: its owner is not SYSTEM, Administrators or "
    "TrustedInstaller. Nothing was started.";
inline constexpr char kHomeOthersMayWriteText[] =
    "TQuillpak will not use its folder %s: it lets others than the administrators change what it "
    "holds. Nothing was started.";

// A file that could not be started, or removed: its name, then Windows'
// reason.
inline constexpr char kCannotStartText[] = "Cannot start %s: %s";
inline constexpr char kCannotRemoveText[] = "Cannot remove %s: %s";

// The archive refused before it was started.
inline constexpr char kNotSignedText[] =
    "varnholt.exe is not signed by this program's publisher. It was not started.";
inline constexpr char kNotTheArchiveText[] =
    "varnholt.exe is not the archive that this program was built to start. It was not started.";
inline constexpr char kSignedWithoutPinText[] =
    "TQuillpak.exe is signed but was built without its publisher's certificate. varnholt.exe was "
    "not started.";
inline constexpr char kTooLargeText[] =
    "varnholt.exe is too large to copy: it would leave less than 1 GB free on the Windows drive. "
    "It was not started.";

// The archive failed and left no setup program: its exit code; the archive
// that refused the password it was given (kPasswordRefusedExitCode).
inline constexpr char kArchiveFailedText[] =
    "varnholt.exe failed with exit code %s and left no VarnSetup.exe to start.";
inline constexpr char kPasswordRefusedText[] =
    "varnholt.exe refused the password that this program gave it (exit code 3) and unpacked "
    "nothing.";
inline constexpr DWORD kPasswordRefusedExitCode = 3;

// kLockFailedText for the Windows error `error`.
String LockFailedText(DWORD error);
// What the stop box says of the home at `home` that `made` tells could not
// be made or is refused.
String HomeText(const WideString& home, const TOutcome<THomeRefusal>& made);
// kCannotStartText, kCannotRemoveText for the file `file` (a full path) and
// the Windows error `error`: the file's name, and Windows' reason about it.
String CannotStartText(const WideString& file, DWORD error);
String CannotRemoveText(const WideString& file, DWORD error);
// What the stop box says of an archive refused for `refusal` (not kNone).
const char* RefusalText(TRefusal refusal);
// What the stop box says of an archive that ended with `exitCode`, not 0,
// and left no setup program: never the password itself.
String ArchiveFailedText(DWORD exitCode);
