// What Windows has been asked to move or remove when it next starts: the
// records that MoveFileEx with MOVEFILE_DELAY_UNTIL_REBOOT leaves in the
// Session Manager's PendingFileRenameOperations and
// PendingFileRenameOperations2 values. A setup that replaces a file in use
// writes the new copy into its TEMP and records its move onto the old one;
// that copy is the setup's until Windows has moved it, and whoever clears
// the folder must leave it there.
#pragma once

#include <windows.h>

#include <vector>

#include "SysUtils.h"

// The sources that the data of one such value names, in order: the value is
// a row of texts ending in an empty one, which pair up as a source and its
// target (empty for a removal, led by "!" for a move that may replace). Each
// path loses the "\??\" (or "\\?\") that Windows puts in front of it. A
// source left without its target, or a text cut short where the data ends,
// still counts. `length` counts the data's UTF-16 units.
std::vector<WideString> RestartRecordSources(const wchar_t* data, size_t length);

// How a value of the Session Manager's key is read: RegQueryValueExW, or in
// tests a stand-in that tells of a value that a test cannot make, or of one
// that cannot be read.
using TQueryValue = LONG(WINAPI*)(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type,
                                  LPBYTE data, LPDWORD size);

// The sources of both values, read once; a folder's removal keeps what they
// name (see RemoveFolderTree in ProtectedFolder.h).
class TRestartRecords {
 public:
  // Reads both values; a value that does not exist names nothing. When the
  // key cannot be opened, or a value cannot be read or is not a REG_MULTI_SZ,
  // the records are unreadable, and then name everything.
  static TRestartRecords Read(TQueryValue query = nullptr);
  // Records that name the sources `sources`, for tests.
  static TRestartRecords Naming(std::vector<WideString> sources);
  // Records that could not be read.
  static TRestartRecords Unreadable();

  bool Readable() const { return FReadable; }
  // Whether `path` (a full path) must stay where it is: it is a source, or
  // lies inside a folder that is one; always, when unreadable. A folder
  // that holds a source stays too, since it cannot go while not empty.
  bool Names(const WideString& path) const;

 private:
  TRestartRecords(bool readable, std::vector<WideString> sources);

  bool FReadable;
  std::vector<WideString> FSources;
};
