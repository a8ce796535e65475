// Reading the Windows registry: one root key, at most one open key. Nothing
// here writes or creates a key or value. The access mask is only what
// OpenKey asks Windows for; its default, full access (KEY_ALL_ACCESS), is the
// one that code written for this registry class expects its keys opened with,
// and a caller that may be refused it falls back to OpenKeyReadOnly.
#pragma once

#include <windows.h>

#include "SysUtils.h"

// Raised when a value that exists cannot be read as asked.
// The texts of ERegistryException, for the value's name.
inline constexpr char kFailedToGetDataText[] = "Failed to get data for '%s'";
inline constexpr char kInvalidDataTypeText[] = "Invalid data type for '%s'";

class ERegistryException : public Exception {
 public:
  using Exception::Exception;
};

enum class TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

class TRegistry {
 public:
  // Root HKEY_CURRENT_USER, no key open. `access` is the mask OpenKey asks
  // for; its registry-view bits (KEY_WOW64_32KEY, KEY_WOW64_64KEY) are kept
  // by OpenKeyReadOnly too.
  explicit TRegistry(REGSAM access = KEY_ALL_ACCESS);
  ~TRegistry();

  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  HKEY RootKey() const { return FRootKey; }
  // Closes the open key unless `root` is the present root.
  void SetRootKey(HKEY root);
  REGSAM Access() const { return FAccess; }
  // The open key, or null.
  HKEY CurrentKey() const { return FCurrentKey; }

  void CloseKey();

  // Opens `key` with the accessor's access mask; never creates it. A key
  // that begins with a backslash is taken from the root (that backslash
  // dropped); any other from the open key, or from the root when none is
  // open. On success the key replaces the open one; on failure nothing
  // changes.
  bool OpenKey(const String& key);
  // As OpenKey, but asks only for KEY_READ, which then stays the accessor's
  // access mask.
  bool OpenKeyReadOnly(const String& key);

  // Whether the open key holds a value named `name`.
  bool ValueExists(const String& name) const;
  TRegDataType GetDataType(const String& name) const;

  // A REG_SZ or REG_EXPAND_SZ value, up to its first NUL; empty when it has
  // no data. Raises ERegistryException "Failed to get data for '<name>'" when
  // the read fails and "Invalid data type for '<name>'" for any other type.
  String ReadString(const String& name) const;
  // A REG_DWORD value as a signed number; missing bytes of a shorter value
  // read as zero. Raises as ReadString does, also for more than four bytes.
  int ReadInteger(const String& name) const;

 private:
  bool OpenWithAccess(const String& key, REGSAM access);

  HKEY FRootKey;
  REGSAM FAccess;
  HKEY FCurrentKey = nullptr;
};
