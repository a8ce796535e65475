#include "Main.h"

#include <shellapi.h>

#include <iterator>
#include <memory>

#include "ArchivePassword.h"
#include "Miscfunctions.h"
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
// Follows the archive's file name.
constexpr char kNotSignedLastPiece[] =
    " is not signed by this program's publisher. It was not started.";
// Between the program's file name and the archive's.
constexpr char kSignedWithoutPinPiece[] =
    " is signed but was built without its publisher's certificate. ";
constexpr char kNotStartedLastPiece[] = " was not started.";
// Follows the program's name.
constexpr char kAlreadyRunningLastPiece[] = " is already running.";
// One install at a time, across every session of the machine.
constexpr wchar_t kInstallMutexName[] = L"Global\\TQuillpak.Install";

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
  if (refusal == TRefusal::kSignedWithoutPin) {
    return kProgramName + String(kProgramFileExtension) + kSignedWithoutPinPiece +
           kArchiveFileName + kNotStartedLastPiece;
  }
  return kArchiveFileName + String(kNotSignedLastPiece);
}

// The machine's one install, owned from construction until destruction when
// Held(). Another program that owns the name, a second launcher or not, keeps
// this one from installing, and from nothing else.
class TInstallLock {
 public:
  TInstallLock() : FMutex(CreateMutexW(nullptr, FALSE, kInstallMutexName)) {
    if (!FMutex) return;
    // Abandoned: a launcher ended halfway; this one starts over.
    const DWORD wait = WaitForSingleObject(FMutex.get(), 0);
    FHeld = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
  }
  TInstallLock(const TInstallLock&) = delete;
  TInstallLock& operator=(const TInstallLock&) = delete;
  ~TInstallLock() {
    if (FHeld) ReleaseMutex(FMutex.get());
  }
  bool Held() const { return FHeld; }

 private:
  UniqueHandle FMutex;
  bool FHeld = false;
};

}  // namespace

TTQuillpak::TTQuillpak(TComponent* owner) : TForm(owner, kFormProperties) {
  // Held until the setup program has been removed: the earlier setup
  // program removed below may be another launcher's, halfway through.
  const TInstallLock lock;
  if (!lock.Held()) {
    Application->ShowMessageBox(Handle(), kProgramName + String(kAlreadyRunningLastPiece),
                                kMessageCaption, MB_OK | MB_ICONINFORMATION);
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
    // The setup program may have been left even when it could not run.
    RunSetup();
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
  FPermit = std::make_unique<TStartPermit>(archive, AnsiToWide(FExtractDir), ProgramTrustPolicy());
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
  return ExecuteAndWait(Handle(), FPermit->Path(), parameters.c_str(), FPermit->Folder());
}

WideString TTQuillpak::SetupPath() const {
  return AnsiToWide(IncludeTrailingPathDelimiter(FExtractDir) + kSetupFileName);
}

bool TTQuillpak::RunSetup() {
  return ExecuteAndWait(Handle(), SetupPath(), nullptr, FPermit->Folder());
}

bool TTQuillpak::RemoveSetupFile() {
  return ShellFileOperation(FO_DELETE, FExtractDir.c_str(), kSetupFileName, nullptr);
}
