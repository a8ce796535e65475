// The installed product as the launcher reads it: a version value under the
// maker's key of HKEY_LOCAL_MACHINE, in the registry's 32-bit view. The test
// programs record it, and take it out again, here.
#pragma once

#include <windows.h>

#include "WinHandles.h"

namespace support {

inline constexpr char kProductKey[] =
    "SOFTWARE\\VarnholtLab\\Installedproducts\\Varnholt Anti-Virus Personal";
inline constexpr char kVersionValue[] = "version";

// Removes the maker's key from both registry views now and when it goes, so
// that no test sees another's installation, failed or not.
class InstalledProductGuard {
 public:
  InstalledProductGuard() { Remove(); }
  InstalledProductGuard(const InstalledProductGuard&) = delete;
  InstalledProductGuard& operator=(const InstalledProductGuard&) = delete;
  ~InstalledProductGuard() { Remove(); }

  static void Remove();
};

// The product's key in the registry view `view` (KEY_WOW64_32KEY or
// KEY_WOW64_64KEY), made where it is missing. Throws std::runtime_error
// when it cannot be.
UniqueRegKey CreateProductKey(REGSAM view);

// Sets the version value of `key` to `size` bytes of `data`, of the registry
// type `type`. Throws std::runtime_error when it cannot.
void SetVersionValue(HKEY key, DWORD type, const void* data, DWORD size);

// Records the product as installed at `version`, a REG_SZ, in `view`.
void SetVersion(REGSAM view, const char* version);

}  // namespace support
