/*
 * Resolves a textual registry path to an open key and renders one of its values as text.
 * ReadRegValue makes a registry object for the single call, OpenKeyByPath splits the path and sets
 * the root through SetRootKeyByName before opening the subkey, and ReadValueAsText then reads from
 * whatever key is current. That order matters, since each step relies on state the previous one
 * left in the object.
 */
#include "Regutil.h"

#include <algorithm>
#include <iterator>
#include <memory>

namespace {

// The 64-bit build reads the same 32-bit view of the registry as the 32-bit
// release, since that is where the product's installer records its version.
#ifdef _WIN64
constexpr REGSAM kRegistryView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kRegistryView = 0;
#endif

constexpr char kKeyDelimiter[] = "\\";

struct RootName {
  const char* longName;
  const char* shortName;
  HKEY root;
};

// Matched in this order; no other predefined root is accepted.
const RootName kRootNames[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE},
    {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
    {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},
    {"HKEY_CURRENT_CONFIG", "HKCC", HKEY_CURRENT_CONFIG},
    {"HKEY_USERS", "HKU", HKEY_USERS},
};

bool SameTextIgnoringCase(const String& a, const String& b) {
  // Lengths are passed explicitly, so no terminator is needed. A failed comparison returns 0,
  // which counts as no match.
  return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                        b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

}  // namespace

String ReadRegValue(const String& keyPath, const String& valueName) {
  if (keyPath.empty() || valueName.empty()) return String();
  const auto registry = std::make_unique<TRegistry>(KEY_ALL_ACCESS | kRegistryView);
  if (!OpenKeyByPath(registry.get(), keyPath)) return String();
  return ReadValueAsText(registry.get(), valueName);
}

bool OpenKeyByPath(TRegistry* registry, const String& keyPath) {
  if (!registry || keyPath.empty()) return false;
  // Closed before the path is parsed, so a malformed path does not leave the previous key current.
  registry->CloseKey();
  String path = keyPath;
  if (Copy(path, 1, 1) == kKeyDelimiter) Delete(path, 1, 1);
  // Positions count from 1: "HKLM\SOFTWARE\Example" gives p = 5, root "HKLM" and a subkey starting
  // at 6. With no backslash, or a second leading one, the root name is empty and refused below.
  const int p = Pos(kKeyDelimiter, path);
  const String rootName = p > 0 ? Copy(path, 1, p - 1) : String();
  if (!SetRootKeyByName(registry, rootName)) return false;
  const String subKey = p > 0 ? Copy(path, p + 1, static_cast<int>(path.size())) : String();
  return registry->OpenKey(subKey) || registry->OpenKeyReadOnly(subKey);
}

bool SetRootKeyByName(TRegistry* registry, const String& rootName) {
  if (!registry || rootName.empty()) return false;
  const auto row =
      std::find_if(std::begin(kRootNames), std::end(kRootNames), [&](const RootName& r) {
        return SameTextIgnoringCase(rootName, r.longName) ||
               SameTextIgnoringCase(rootName, r.shortName);
      });
  if (row == std::end(kRootNames)) return false;
  registry->SetRootKey(row->root);
  return true;
}

String ReadValueAsText(TRegistry* registry, const String& valueName) {
  if (!registry || !registry->ValueExists(valueName)) return String();
  switch (registry->GetDataType(valueName)) {
    case TRegDataType::rdString:
      return registry->ReadString(valueName);
    case TRegDataType::rdInteger:
      // Signed, so a stored 0xFFFFFFFF reads as "-1".
      return IntToStr(registry->ReadInteger(valueName));
    default:
      return String();
  }
}
