/*
 * Reads registry values through at most one open key, which the object owns and closes when
 * another replaces it, when the root changes and on destruction. Both ways of opening meet in
 * OpenWithAccess, and the value methods then query the key it left open, so a key has to be opened
 * first. A failed open is reported as false, while the readers raise ERegistryException for data
 * they cannot deliver.
 */
#include "Registry.h"

#include <algorithm>
#include <vector>

#include "SystemLibraries.h"

namespace {

constexpr REGSAM kViewFlags = KEY_WOW64_32KEY | KEY_WOW64_64KEY;
constexpr char kKeyDelimiter = '\\';

[[noreturn]] void RaiseFailedToGetData(const String& name) {
  throw ERegistryException(Format(kFailedToGetDataText, {name}));
}

[[noreturn]] void RaiseInvalidDataType(const String& name) {
  throw ERegistryException(Format(kInvalidDataTypeText, {name}));
}

}  // namespace

TRegistry::TRegistry(REGSAM access) : FRootKey(HKEY_CURRENT_USER), FAccess(access) {}

TRegistry::~TRegistry() { CloseKey(); }

void TRegistry::SetRootKey(HKEY root) {
  if (root == FRootKey) return;
  CloseKey();
  FRootKey = root;
}

void TRegistry::CloseKey() {
  if (FCurrentKey) Advapi32::RegCloseKey(FCurrentKey);
  // Cleared so that a later close, the destructor's for instance, does not close the same handle
  // twice.
  FCurrentKey = nullptr;
}

bool TRegistry::OpenKey(const String& key) { return OpenWithAccess(key, FAccess); }

bool TRegistry::OpenKeyReadOnly(const String& key) {
  const REGSAM access = KEY_READ | (FAccess & kViewFlags);
  // FAccess changes only after success, so a refused open leaves OpenKey asking for the same mask
  // as before.
  if (!OpenWithAccess(key, access)) return false;
  FAccess = access;
  return true;
}

bool TRegistry::OpenWithAccess(const String& key, REGSAM access) {
  const bool fromRoot = !key.empty() && key[0] == kKeyDelimiter;
  // With "Software" open, "Foo" is looked up beneath it, but "\Foo" beneath the root.
  const HKEY base = fromRoot || !FCurrentKey ? FRootKey : FCurrentKey;
  const String subKey = fromRoot ? key.substr(1) : key;
  HKEY opened = nullptr;
  if (Advapi32::RegOpenKeyExA(base, subKey.c_str(), 0, access, &opened) != ERROR_SUCCESS)
    return false;
  // Closed only now: `base` may be this very key, and a failed open must leave it in place.
  CloseKey();
  FCurrentKey = opened;
  return true;
}

bool TRegistry::ValueExists(const String& name) const {
  DWORD type = 0;
  DWORD size = 0;
  return Advapi32::RegQueryValueExA(FCurrentKey, name.c_str(), nullptr, &type, nullptr, &size) ==
         ERROR_SUCCESS;
}

TRegDataType TRegistry::GetDataType(const String& name) const {
  DWORD type = 0;
  DWORD size = 0;
  if (Advapi32::RegQueryValueExA(FCurrentKey, name.c_str(), nullptr, &type, nullptr, &size) !=
      ERROR_SUCCESS) {
    return TRegDataType::rdUnknown;
  }
  switch (type) {
    case REG_SZ:
      return TRegDataType::rdString;
    case REG_EXPAND_SZ:
      return TRegDataType::rdExpandString;
    case REG_DWORD:
      return TRegDataType::rdInteger;
    case REG_BINARY:
      return TRegDataType::rdBinary;
    default:
      // A missing value gives rdUnknown too; ValueExists tells the two apart.
      return TRegDataType::rdUnknown;
  }
}

String TRegistry::ReadString(const String& name) const {
  DWORD type = 0;
  DWORD size = 0;
  // Asks for the size alone. A missing value ends here as an empty text, not as an exception, and
  // a value without data does so whatever its type.
  if (Advapi32::RegQueryValueExA(FCurrentKey, name.c_str(), nullptr, &type, nullptr, &size) !=
          ERROR_SUCCESS ||
      size == 0) {
    return String();
  }
  std::vector<char> data(size);
  // A value that has grown since the first query no longer fits, so this read fails and raises.
  if (Advapi32::RegQueryValueExA(FCurrentKey, name.c_str(), nullptr, &type,
                                 reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS) {
    RaiseFailedToGetData(name);
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) RaiseInvalidDataType(name);
  // The data need not be NUL-terminated, nor end at its first NUL.
  data.resize(size);
  return String(data.begin(), std::find(data.begin(), data.end(), '\0'));
}

int TRegistry::ReadInteger(const String& name) const {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  // At most four bytes fit, so a longer value, such as a long text, raises the failed-to-get-data
  // error before its type is looked at.
  if (Advapi32::RegQueryValueExA(FCurrentKey, name.c_str(), nullptr, &type,
                                 reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS) {
    RaiseFailedToGetData(name);
  }
  if (type != REG_DWORD) RaiseInvalidDataType(name);
  return static_cast<int>(value);
}
