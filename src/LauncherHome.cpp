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

THome MakeHome(const WideString& windowsFolder) {
  THome home;
  // An empty name would lead to the root of whatever drive the launcher
  // stands on.
  if (windowsFolder.empty()) {
    home.Path = kHomeName;
    home.Error = ERROR_PATH_NOT_FOUND;
    return home;
  }
  home.Path = windowsFolder + kPathDelimiter + kHomeName;
  const UniqueLocalMemory made = ProtectedFolderSecurity();
  if (!made) {
    home.Error = GetLastError();
    return home;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), made.get(), FALSE};
  if (CreateDirectoryW(home.Path.c_str(), &attributes)) return home;
  home.Error = GetLastError();
  if (home.Error != ERROR_ALREADY_EXISTS) return home;
  // Made before, by an earlier launcher or by someone else who could: the
  // name itself is judged, a link as a link.
  const DWORD foundAttributes = GetFileAttributesW(home.Path.c_str());
  const UniqueHandle found = OpenFolderItself(home.Path);
  if (foundAttributes == INVALID_FILE_ATTRIBUTES || !found) {
    home.Error = GetLastError();
    return home;
  }
  const TFolderSecurity security(found.get());
  home.Error = security.Error();
  if (home.Error == ERROR_SUCCESS) {
    home.Refusal = JudgeHome(foundAttributes, security.Owner(), security.Dacl());
  }
  return home;
}

TInstallLock::TInstallLock(const WideString& home)
    : FFile(CreateFileW((home + kPathDelimiter + kLockName).c_str(), GENERIC_READ, 0, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                        nullptr)) {
  if (!FFile) FError = GetLastError();
}
