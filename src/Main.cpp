#include "Main.h"

#include <shellapi.h>

#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "ArchivePassword.h"
#include "ChildProcess.h"
#include "LauncherHome.h"
#include "Messages.h"
#include "Miscfunctions.h"
#include "Outcome.h"
#include "ProtectedFolder.h"
#include "Regutil.h"
#include "StartDecision.h"
#include "Versionutil.h"

TTQuillpak* TQuillpak = nullptr;

namespace {

constexpr char kProgramName[] = "TQuillpak";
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
// The box's sentence names the required version.
static_assert(std::string_view(kPrerequisiteMissingText).find(kRequiredVersion) !=
                  std::string_view::npos,
              "kPrerequisiteMissingText names kRequiredVersion");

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

// A stop box owned by `owner`, captioned with the application's title.
void ShowStop(HWND owner, const String& text) {
  Application->ShowMessageBox(owner, text, Application->Title(), MB_OK | MB_ICONSTOP);
}

// An information box owned by `owner`.
void ShowInformation(HWND owner, const String& text) {
  Application->ShowMessageBox(owner, text, kPrerequisiteCaption, MB_OK | MB_ICONINFORMATION);
}

}  // namespace

TTQuillpak::TTQuillpak(TComponent* owner) : TForm(owner, kFormProperties) {
  // The launcher's own places, where no one but an administrator may make an
  // entry: its home, and in it the lock and the children's folders.
  const WideString windowsFolder = AnsiToWide(GetWindowsFolder());
  FHome = HomePath(windowsFolder);
  const TOutcome<THomeRefusal> home = MakeHome(windowsFolder);
  if (!home.Ok()) {
    ShowStop(Handle(), HomeText(FHome, home));
    Application->Terminate();
    return;
  }
  // Held until the setup program has been removed: the earlier setup
  // program removed below may be another launcher's, halfway through.
  TInstallLock lock;
  const TOutcome<> taken = lock.Take(FHome);
  if (taken.Error == ERROR_SHARING_VIOLATION) {
    ShowInformation(Handle(), kAlreadyRunningText);
    Application->Terminate();
    return;
  }
  if (!taken.Ok()) {
    ShowStop(Handle(), LockFailedText(taken.Error));
    Application->Terminate();
    return;
  }
  if (!CheckPrerequisite()) {
    ShowInformation(Handle(), kPrerequisiteMissingText);
    Application->Terminate();
    return;
  }
  if (ExtractPayload()) {
    // An archive that failed and left nothing to run is named with its exit
    // code: "setup program not found" would hide the reason, such as a
    // password that the archive refuses.
    if (FArchiveExitCode != 0 && !SetupProgramLeft()) {
      ShowStop(Handle(), ArchiveFailedText(FArchiveExitCode));
    } else {
      RunSetup();
    }
    // The setup program may have been left even when it could not run. Where
    // the shell cannot delete it, the shell says why, where boxes are seen.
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
  FPermit = std::make_unique<TStartPermit>();
  const TOutcome<TRefusal> granted = FPermit->Grant(archive, FHome, ProgramTrustPolicy());
  if (granted.Error != ERROR_SUCCESS) {
    ShowStop(Handle(), CannotStartText(archive, granted.Error));
    return false;
  }
  if (!granted.Ok()) {
    ShowStop(Handle(), RefusalText(granted.Refusal));
    return false;
  }
  if (!RemoveEarlierSetup()) return false;
  const String parameters =
      kOutputFolderSwitch + FExtractDir + kPasswordSwitch + kArchivePassword + kClosingSwitch;
  const TOutcome<> ran = ExecuteAndWait(FPermit->Path(), parameters.c_str(), FPermit->Folder(),
                                        FPermit->Job(), &FArchiveExitCode);
  if (!ran.Ok()) ShowStop(Handle(), CannotStartText(FPermit->Path(), ran.Error));
  return ran.Ok();
}

bool TTQuillpak::RemoveEarlierSetup() {
  // Only the setup program that this archive unpacks may run after it; one
  // left from before, which may have been held open so that the archive
  // could not replace it, goes first, or nothing starts.
  const WideString earlier = SetupPath();
  const TOutcome<> removed = RemoveFileAnyway(earlier);
  if (!removed.Ok()) ShowStop(Handle(), CannotRemoveText(earlier, removed.Error));
  return removed.Ok();
}

WideString TTQuillpak::SetupPath() const {
  return AnsiToWide(IncludeTrailingPathDelimiter(FExtractDir) + kSetupFileName);
}

bool TTQuillpak::RunSetup() {
  const WideString setup = SetupPath();
  const TOutcome<> ran = ExecuteAndWait(setup, nullptr, FPermit->Folder(), FPermit->Job());
  if (!ran.Ok()) ShowStop(Handle(), CannotStartText(setup, ran.Error));
  return ran.Ok();
}

bool TTQuillpak::SetupProgramLeft() const {
  return GetFileAttributesW(SetupPath().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool TTQuillpak::RemoveSetupFile() {
  return ShellFileOperation(FO_DELETE, FExtractDir.c_str(), kSetupFileName, nullptr);
}
