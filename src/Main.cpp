#include "Main.h"

#include <shellapi.h>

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

// `text` in the ANSI code page, as wide text.
std::wstring WideText(const String& text) {
  if (text.empty()) return std::wstring();
  const int length =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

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
  Application->Terminate();
}

bool TTQuillpak::CheckPrerequisite() {
  const String installed = ReadRegValue(kPrerequisiteKeyPath, kPrerequisiteValueName);
  return CompareVersions(installed, kRequiredVersion) != -1;
}

bool TTQuillpak::ExtractPayload() {
  const String archive = ExtractFilePath(Application->ExeName()) + kArchiveFileName;
  FExtractDir = GetWindowsFolder();
  // Never unpack, run or delete anything in a folder that could not be named.
  if (FExtractDir.empty()) return false;
  // Held until the archive has ended, so the file started is the file checked.
  const TStartPermit permit(WideText(archive), ProgramPublisher());
  if (!permit.Granted()) {
    Application->ShowMessageBox(Handle(), kArchiveFileName + String(kNotSignedLastPiece),
                                Application->Title(), MB_OK | MB_ICONSTOP);
    return false;
  }
  const String parameters =
      kOutputFolderSwitch + FExtractDir + kPasswordSwitch + kArchivePassword + kClosingSwitch;
  return ExecuteAndWait(Handle(), archive, parameters.c_str());
}

bool TTQuillpak::RunSetup() {
  return ExecuteAndWait(Handle(), IncludeTrailingPathDelimiter(FExtractDir) + kSetupFileName,
                        nullptr);
}

bool TTQuillpak::RemoveSetupFile() {
  return ShellFileOperation(FO_DELETE, FExtractDir.c_str(), kSetupFileName, nullptr);
}
