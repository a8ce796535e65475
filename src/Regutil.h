// Reading one registry value named by the full textual path of its key.
#pragma once

#include "Registry.h"
#include "SysUtils.h"

// The value `valueName` of the key `keyPath`, as text: a REG_SZ value up to
// its first NUL, a REG_DWORD value as signed decimal. The path is a root name
// (HKEY_LOCAL_MACHINE or HKLM, HKEY_CURRENT_USER or HKCU, HKEY_CLASSES_ROOT or
// HKCR, HKEY_CURRENT_CONFIG or HKCC, HKEY_USERS or HKU, in any case), a
// backslash and the subkey, with at most one backslash in front, as in
// "HKLM\SOFTWARE\Example\". Never writes or creates anything. The key is
// asked for with full access first only because that is the registry class's
// default (TRegistry), which readers built on it have always asked for; the
// access is used for nothing but reading, and where it is refused, as to a
// user who may only read the key, the key is opened read-only.
//
// Empty for every failure it detects (empty arguments, an unknown root, a
// missing key or value, any other value type), and for an empty string.
// Raises ERegistryException when a value that passed those tests cannot be
// read: a REG_DWORD with more than four bytes of data, or a value that
// changed while it was read.
String ReadRegValue(const String& keyPath, const String& valueName);

// Opens `keyPath` as `registry`'s current key, setting its root key from the
// path's root name. False for a null registry, an empty path, a path without
// a backslash, an unknown root, or a key that cannot be opened even for
// reading.
bool OpenKeyByPath(TRegistry* registry, const String& keyPath);

// Sets `registry`'s root key from a root name of the table above, matched
// whole, ignoring case. False, with the root key unchanged, for a null
// registry or a name that matches no root.
bool SetRootKeyByName(TRegistry* registry, const String& rootName);

// The text of the value `valueName` in `registry`'s current key, as
// ReadRegValue gives it; empty for a null registry.
String ReadValueAsText(TRegistry* registry, const String& valueName);
