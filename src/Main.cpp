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

constexpr TFormProperties kFormProperties = {
    192,               // Left
    107,               // Top
    696,               // Width
    480,               // Height
    "TQuillpak",       // Caption
    COLOR_BTNFACE,     // Color
    DEFAULT_CHARSET,   // Font.Charset
    COLOR_WINDOWTEXT,  // Font.Color
    -11,               // Font.Height
    "MS Sans Serif",   // Font.Name
    false,             // OldCreateOrder
    96,                // PixelsPerInch
    13,                // TextHeight
};

}  // namespace

TTQuillpak::TTQuillpak(TComponent* owner) : TForm(owner, kFormProperties) {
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
    Application->ShowMessageBox(Handle(), kArchiveFileName + String(kNotSignedLastPiece),
                                Application->Title(), MB_OK | MB_ICONSTOP);
    return false;
  }
  const String parameters =
      kOutputFolderSwitch + FExtractDir + kPasswordSwitch + kArchivePassword + kClosingSwitch;
  return ExecuteAndWait(Handle(), FPermit->Path(), parameters.c_str(), FPermit->Folder());
}

bool TTQuillpak::RunSetup() {
  return ExecuteAndWait(Handle(),
                        AnsiToWide(IncludeTrailingPathDelimiter(FExtractDir) + kSetupFileName),
                        nullptr, FPermit->Folder());
}

bool TTQuillpak::RemoveSetupFile() {
  return ShellFileOperation(FO_DELETE, FExtractDir.c_str(), kSetupFileName, nullptr);
}
