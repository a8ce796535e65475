#include "Main.h"

#include <shellapi.h>

#include <iterator>
#include <memory>
#include <string>

#include "ArchivePassword.h"
#include "ChildProcess.h"
#include "LauncherHome.h"
#include "Miscfunctions.h"
#include "ProtectedFolder.h"
#include "Regutil.h"
#include "Trustutil.h"
#include "Versionutil.h"

TTQuillpak* TQuillpak = nullptr;

namespace {

constexpr char kProgramName[] = "TQuillpak";
constexpr char kProgramFileExtension[] = ".exe";
constexpr char kArchiveFileName[] = "varnholt.exe";
constexpr char kOutputFolderSwitch[] = "-o";
constexpr char kPasswordSwitch[] = " -p";
constexpr char kClosingSwitch[] = " -y";
constexpr char kSetupFileName[] = "VarnSetup.exe";
constexpr char kPrerequisiteKeyPath[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\VarnholtLab\\Installedproducts\\Varnholt Anti-Virus "
    "Personal\\";
constexpr char kPrerequisiteValueName[] = "version";
constexpr char kRequiredVersion[] = "5.0.388";
constexpr char kMessageFirstPiece[] = "Please install Varnholt v";
constexpr char kMessageLastPiece[] = " first.";
constexpr char kMessageCaption[] = "Information";
// What the stop box says of an archive that a pinned program refused, after
// the archive's file name: not signed by the pinned publisher, or not the
// pinned bytes (RefusalText).
constexpr char kNotSignedLastPiece[] =
    " is not signed by this program's publisher. It was not started.";
constexpr char kNotTheArchiveLastPiece[] =
    " is not the archive that this program was built to start. It was not started.";
// What it says when a signed program without a pin refused the archive: the
// program's file name, the first, the archive's file name, the second.
constexpr char kSignedWithoutPinPiece[] =
    " is signed but was built without its publisher's certificate. ";
constexpr char kNotStartedLastPiece[] = " was not started.";
// Follows the program's name.
constexpr char kAlreadyRunningLastPiece[] = " is already running.";
// Between the program's name and Windows' text for why the lock's file could
// not be opened.
constexpr char kLockFailedPiece[] = " cannot take its install lock: ";
// What the stop box says of the launcher's home: the program's name, the
// first piece, the home's path, then why it could not be made or read
// (Windows' text), or why it is not used.
constexpr char kHomeFailedPiece[] = " cannot make its folder ";
constexpr char kReasonSeparator[] = ": ";
constexpr char kHomeRefusedPiece[] = " will not use its folder ";
constexpr char kHomeIsALinkLastPiece[] = ": it is a link or junction. Nothing was started.";
constexpr char kHomeNotAFolderLastPiece[] = ": it is not a folder. Nothing was started.";
constexpr char kHomeOwnerLastPiece[] =
    ": its owner is not SYSTEM, Administrators or TrustedInstaller. Nothing was started.";
constexpr char kHomeOthersMayWriteLastPiece[] =
    ": it lets others than the administrators change what it holds. Nothing was started.";
// Follows the archive's file name; the reserve's gigabytes go between.
constexpr char kTooLargePiece[] = " is too large to copy: it would leave less than ";
constexpr char kTooLargeLastPiece[] = " GB free on the Windows drive. It was not started.";
// What the archive ends with when it refuses the password it was given.
constexpr DWORD kPasswordRefusedExitCode = 3;
constexpr char kPasswordRefusedPiece[] =
    " refused the password that this program gave it (exit code ";
constexpr char kPasswordRefusedLastPiece[] = ") and unpacked nothing.";
constexpr char kArchiveFailedPiece[] = " failed with exit code ";
// Followed by the setup program's file name.
constexpr char kArchiveFailedNoSetupPiece[] = " and left no ";
constexpr char kArchiveFailedLastPiece[] = " to start.";

constexpr TFormProperties kFormProperties = {
    192,               // Left
    107,               // Top
    696,               // Width
    480,               // Height
    kProgramName,      // Caption
    COLOR_BTNFACE,     // Color
    DEFAULT_CHARSET,   // Font.Charset
    COLOR_WINDOWTEXT,  // Font.Color
    -11,               // Font.Height
    "MS Sans Serif",   // Font.Name
    false,             // OldCreateOrder
    96,                // PixelsPerInch
    13,                // TextHeight
};

// What the stop box says of an archive refused for `refusal`.
String RefusalText(TRefusal refusal) {
  switch (refusal) {
    case TRefusal::kSignedWithoutPin:
      return kProgramName + String(kProgramFileExtension) + kSignedWithoutPinPiece +
             kArchiveFileName + kNotStartedLastPiece;
    case TRefusal::kArchive:
      return kArchiveFileName + String(kNotTheArchiveLastPiece);
    case TRefusal::kTooLarge:
      return kArchiveFileName + String(kTooLargePiece) +
             std::to_string(kFreeSpaceReserveGigabytes) + kTooLargeLastPiece;
    case TRefusal::kNone:
    case TRefusal::kPublisher:
      break;
  }
  return kArchiveFileName + String(kNotSignedLastPiece);
}

// What the stop box says of a lock whose file failed with `error`:
// Windows' own text for it, on one line.
String LockFailedText(DWORD error) {
  return kProgramName + String(kLockFailedPiece) + WindowsErrorText(error);
}

// What the stop box says of an archive that ended with `exitCode`, not 0,
// and left no setup program to start. Never the password itself.
String ArchiveFailedText(DWORD exitCode) {
  if (exitCode == kPasswordRefusedExitCode) {
    return kArchiveFileName + String(kPasswordRefusedPiece) + std::to_string(exitCode) +
           kPasswordRefusedLastPiece;
  }
  return kArchiveFileName + String(kArchiveFailedPiece) + std::to_string(exitCode) +
         kArchiveFailedNoSetupPiece + kSetupFileName + kArchiveFailedLastPiece;
}

// What the stop box says of a home that could not be made or is not used.
String HomeText(const THome& home) {
  const String path = WideToAnsi(home.Path);
  switch (home.Refusal) {
    case THomeRefusal::kLink:
      return kProgramName + String(kHomeRefusedPiece) + path + kHomeIsALinkLastPiece;
    case THomeRefusal::kNotAFolder:
      return kProgramName + String(kHomeRefusedPiece) + path + kHomeNotAFolderLastPiece;
    case THomeRefusal::kOwner:
      return kProgramName + String(kHomeRefusedPiece) + path + kHomeOwnerLastPiece;
    case THomeRefusal::kOthersMayWrite:
      return kProgramName + String(kHomeRefusedPiece) + path + kHomeOthersMayWriteLastPiece;
    case THomeRefusal::kNone:
      break;
  }
  return kProgramName + String(kHomeFailedPiece) + path + kReasonSeparator +
         WindowsErrorText(home.Error);
}

}  // namespace

TTQuillpak::TTQuillpak(TComponent* owner) : TForm(owner, kFormProperties) {
  // The launcher's own places, where no one but an administrator may make an
  // entry: its home, and in it the lock and the children's folders.
  const THome home = MakeHome(AnsiToWide(GetWindowsFolder()));
  if (!home.Usable()) {
    Application->ShowMessageBox(Handle(), HomeText(home), Application->Title(),
                                MB_OK | MB_ICONSTOP);
    Application->Terminate();
    return;
  }
  FHome = home.Path;
  // Held until the setup program has been removed: the earlier setup
  // program removed below may be another launcher's, halfway through.
  const TInstallLock lock(FHome);
  if (lock.Error() == ERROR_SHARING_VIOLATION) {
    Application->ShowMessageBox(Handle(), kProgramName + String(kAlreadyRunningLastPiece),
                                kMessageCaption, MB_OK | MB_ICONINFORMATION);
    Application->Terminate();
    return;
  }
  if (!lock.Held()) {
    Application->ShowMessageBox(Handle(), LockFailedText(lock.Error()), Application->Title(),
                                MB_OK | MB_ICONSTOP);
    Application->Terminate();
    return;
  }
  if (!CheckPrerequisite()) {
    const String message = String(kMessageFirstPiece) + kRequiredVersion + kMessageLastPiece;
    Application->ShowMessageBox(Handle(), message, kMessageCaption, MB_OK | MB_ICONINFORMATION);
    Application->Terminate();
    return;
  }
  if (ExtractPayload()) {
    // An archive that failed and left nothing to run is named with its exit
    // code: "setup program not found" would hide the reason, such as a
    // password that the archive refuses.
    if (FArchiveExitCode != 0 && !SetupProgramLeft()) {
      Application->ShowMessageBox(Handle(), ArchiveFailedText(FArchiveExitCode),
                                  Application->Title(), MB_OK | MB_ICONSTOP);
    } else {
      RunSetup();
    }
    // The setup program may have been left even when it could not run.
    RemoveSetupFile();
  }
  // The copy of the archive and the children's folder go once the setup has.
  FPermit.reset();
  Application->Terminate();
}

bool TTQuillpak::CheckPrerequisite() {
  const String installed = ReadRegValue(kPrerequisiteKeyPath, kPrerequisiteValueName);
  return CompareVersions(installed, kRequiredVersion) != -1;
}

bool TTQuillpak::ExtractPayload() {
  // Wide, so that a folder with letters outside the ANSI code page is
  // found as it is named. The file name is ASCII: each byte is its letter.
  const WideString archive =
      ExtractFilePath(Application->ExeNameW()) +
      WideString(std::begin(kArchiveFileName), std::end(kArchiveFileName) - 1);
  FExtractDir = GetWindowsFolder();
  // Never unpack, run or delete anything in a folder that could not be named.
  if (FExtractDir.empty()) return false;
  // Held until the setup has ended, so that the file started is the file
  // checked, and what runs elevated comes only from where only
  // administrators write.
  FPermit = std::make_unique<TStartPermit>(archive, FHome, ProgramTrustPolicy());
  if (FPermit->Error() != ERROR_SUCCESS) {
    Application->ShowMessageBox(Handle(), CannotStartText(archive, FPermit->Error()),
                                Application->Title(), MB_OK | MB_ICONSTOP);
    return false;
  }
  if (!FPermit->Granted()) {
    Application->ShowMessageBox(Handle(), RefusalText(FPermit->Refusal()), Application->Title(),
                                MB_OK | MB_ICONSTOP);
    return false;
  }
  // Only the setup program that this archive unpacks may run after it; one
  // left from before, which may have been held open so that the archive
  // could not replace it, goes first, or nothing starts.
  const WideString earlierSetup = SetupPath();
  const DWORD removal = RemoveFileAnyway(earlierSetup);
  if (removal != ERROR_SUCCESS) {
    Application->ShowMessageBox(Handle(), CannotRemoveText(earlierSetup, removal),
                                Application->Title(), MB_OK | MB_ICONSTOP);
    return false;
  }
  const String parameters =
      kOutputFolderSwitch + FExtractDir + kPasswordSwitch + kArchivePassword + kClosingSwitch;
  return ExecuteAndWait(Handle(), FPermit->Path(), parameters.c_str(), FPermit->Folder(),
                        FPermit->Job(), &FArchiveExitCode);
}

WideString TTQuillpak::SetupPath() const {
  return AnsiToWide(IncludeTrailingPathDelimiter(FExtractDir) + kSetupFileName);
}

bool TTQuillpak::RunSetup() {
  return ExecuteAndWait(Handle(), SetupPath(), nullptr, FPermit->Folder(), FPermit->Job());
}

bool TTQuillpak::SetupProgramLeft() const {
  return GetFileAttributesW(SetupPath().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool TTQuillpak::RemoveSetupFile() {
  return ShellFileOperation(FO_DELETE, FExtractDir.c_str(), kSetupFileName, nullptr);
}
