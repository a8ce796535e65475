/*
 * Keeps a test's version record directly in HKEY_LOCAL_MACHINE, in whichever registry view the
 * caller names. SetVersion gets the key from CreateProductKey and passes it to SetVersionValue,
 * and a failure in either throws. Remove drops errors instead, so a missing key counts as already
 * removed.
 */
#include "installed_product.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace support {

namespace {

constexpr char kSoftwareKey[] = "SOFTWARE";
constexpr char kMakerKey[] = "VarnholtLab";

}  // namespace

void InstalledProductGuard::Remove() {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    UniqueRegKey software;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSoftwareKey, 0, KEY_ALL_ACCESS | view, software.put()) ==
        ERROR_SUCCESS) {
      // Takes the key with all its subkeys and values, so a real installation recorded there goes
      // too.
      RegDeleteTreeA(software.get(), kMakerKey);
    }
  }
}

UniqueRegKey CreateProductKey(REGSAM view) {
  UniqueRegKey key;
  const LONG status =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS | view, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) {
    throw std::runtime_error("cannot create the product key: error " + std::to_string(status));
  }
  return key;
}

void SetVersionValue(HKEY key, DWORD type, const void* data, DWORD size) {
  const LONG status =
      RegSetValueExA(key, kVersionValue, 0, type, static_cast<const BYTE*>(data), size);
  if (status != ERROR_SUCCESS) {
    throw std::runtime_error("cannot set the version value: error " + std::to_string(status));
  }
}

void SetVersion(REGSAM view, const char* version) {
  const UniqueRegKey key = CreateProductKey(view);
  // The size includes the terminating zero that REG_SZ data carries: "5.0" is stored as 4 bytes.
  SetVersionValue(key.get(), REG_SZ, version, static_cast<DWORD>(std::strlen(version) + 1));
}

}  // namespace support
