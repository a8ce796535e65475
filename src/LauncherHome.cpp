#include "LauncherHome.h"

#include "FolderSecurity.h"
#include "ProtectedFolder.h"

namespace {

constexpr wchar_t kHomeName[] = L"TQuillpak";
constexpr wchar_t kLockName[] = L"Install.lock";
constexpr wchar_t kPathDelimiter = L'\\';

}  // namespace

ACCESS_MASK HomeWriteRights() { return kFolderWriteRights | DELETE; }

THomeRefusal JudgeHome(DWORD attributes, const SID* owner, const ACL* dacl) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return THomeRefusal::kLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return THomeRefusal::kNotAFolder;
  if (!IsAdministrativeSid(owner)) return THomeRefusal::kOwner;
  // What is granted inside counts too: the lock's file inherits it.
  if (LetsOthersWrite(owner, dacl, TAceScope::kFolderAndInside, HomeWriteRights())) {
    return THomeRefusal::kOthersMayWrite;
  }
  return THomeRefusal::kNone;
}

WideString HomePath(const WideString& windowsFolder) {
  return windowsFolder.empty() ? WideString(kHomeName) : windowsFolder + kPathDelimiter + kHomeName;
}

TOutcome<THomeRefusal> MakeHome(const WideString& windowsFolder) {
  // An empty name would lead to the root of whatever drive the launcher
  // stands on.
  if (windowsFolder.empty()) return {ERROR_PATH_NOT_FOUND};
  const WideString home = HomePath(windowsFolder);
  const UniqueLocalMemory made = ProtectedFolderSecurity();
  if (!made) return {GetLastError()};
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), made.get(), FALSE};
  if (CreateDirectoryW(home.c_str(), &attributes)) return {};
  const DWORD error = GetLastError();
  if (error != ERROR_ALREADY_EXISTS) return {error};
  // Made before, by an earlier launcher or by someone else who could: the
  // name itself is judged, a link as a link.
  const DWORD foundAttributes = GetFileAttributesW(home.c_str());
  const UniqueHandle found = OpenFolderItself(home);
  if (foundAttributes == INVALID_FILE_ATTRIBUTES || !found) return {GetLastError()};
  const TFolderSecurity security(found.get());
  if (security.Error() != ERROR_SUCCESS) return {security.Error()};
  return {ERROR_SUCCESS, JudgeHome(foundAttributes, security.Owner(), security.Dacl())};
}

TOutcome<> TInstallLock::Take(const WideString& home) {
  FFile.reset(CreateFileW((home + kPathDelimiter + kLockName).c_str(), GENERIC_READ, 0, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr));
  if (!FFile) return Failed(GetLastError());
  return {};
}
