// Scratch folders below the temporary folder, and the empty files and the
// existence checks that the tests of the launcher's file routines make in
// them.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include "SysUtils.h"
#include "WinHandles.h"
#include "win_util.h"

// Whether anything stands at `path`, a folder as much as a file.
inline bool Exists(const String& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// An empty file at `path`, made afresh.
inline void MakeEmptyFile(const String& path) {
  const UniqueHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file) << path;
}

// A fresh folder below the temporary folder, removed with its content.
class ScratchFolder : public support::ScopedFolder {
 public:
  explicit ScratchFolder(const char* name)
      : support::ScopedFolder(support::JoinPath(support::TempDirectory(), name)) {}
  const String& Path() const { return path(); }
  String File(const char* name) const { return support::JoinPath(path(), name); }
};
