// Scratch folders below the temporary folder, and the empty files, the
// junctions and the existence checks that the tests of the launcher's file
// routines make in them.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <vector>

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

// Makes `link`, a new folder, a junction to `target`, with the mount-point
// reparse data that the file system documents: the tag, the data's length
// and a reserved word, then where each name lies in the path buffer and its
// length in bytes, and the buffer: the name in the object namespace and the
// name to show, each ended by a zero.
inline bool MakeJunction(const WideString& link, const WideString& target) {
  struct MountPointHeader {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
  };
  constexpr size_t kTagAndLength = offsetof(MountPointHeader, substitute_offset);
  const WideString substitute = L"\\??\\" + target;
  std::vector<wchar_t> names(substitute.begin(), substitute.end());
  names.push_back(L'\0');
  names.insert(names.end(), target.begin(), target.end());
  names.push_back(L'\0');
  std::vector<BYTE> buffer(sizeof(MountPointHeader) + names.size() * sizeof(wchar_t));
  MountPointHeader header{};
  header.tag = IO_REPARSE_TAG_MOUNT_POINT;
  header.data_length = static_cast<WORD>(buffer.size() - kTagAndLength);
  header.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  header.print_offset = static_cast<WORD>(header.substitute_length + sizeof(wchar_t));
  header.print_length = static_cast<WORD>(target.size() * sizeof(wchar_t));
  std::memcpy(buffer.data(), &header, sizeof header);
  std::memcpy(buffer.data() + sizeof header, names.data(), names.size() * sizeof(wchar_t));
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  const UniqueHandle handle(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
  DWORD returned = 0;
  return handle &&
         DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                         static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
}
