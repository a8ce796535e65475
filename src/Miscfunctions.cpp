#include "Miscfunctions.h"

std::unique_ptr<TStringList> SplitText(const String& text, const String& delimiter) {
  auto items = std::make_unique<TStringList>();
  if (delimiter.empty()) {
    items->Add(text);
    return items;
  }
  String rest = text;
  const int delimiterLength = static_cast<int>(delimiter.size());
  for (;;) {
    const int p = Pos(delimiter, rest);
    if (p == 0) break;
    items->Add(Trim(Copy(rest, 1, p - 1)));
    Delete(rest, 1, p - 1 + delimiterLength);
  }
  items->Add(rest);
  return items;
}

#ifdef _WIN32
#include <shellapi.h>

#include <vector>

#include "SystemLibraries.h"

namespace {

// GetWindowsDirectoryA's buffer holds one character more than it is told,
// so that the text is always terminated.
constexpr UINT kWindowsFolderSize = 255;
constexpr size_t kDriveRootLength = 3;  // "C:\"

// A double-zero-terminated list holding one entry, as the shell's file
// operations take it.
std::vector<char> SingleEntryList(const String& entry) {
  std::vector<char> list(entry.begin(), entry.end());
  list.push_back('\0');
  list.push_back('\0');
  return list;
}

// The full path of `fileName` in `folder` alone; empty when it is not there.
String SearchFolder(const char* folder, const char* fileName) {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = SearchPathA(folder, fileName, nullptr, static_cast<DWORD>(buffer.size()),
                                     buffer.data(), nullptr);
    if (length == 0) return String();
    if (length < buffer.size()) return String(buffer.data(), length);
    // Too long for the buffer, which was then left unfilled: the answer is
    // the size needed, terminating zero included.
    buffer.resize(length);
  }
}

}  // namespace

String GetWindowsFolder() {
  char buffer[kWindowsFolderSize + 1];
  const UINT length = GetWindowsDirectoryA(buffer, kWindowsFolderSize);
  if (length == 0 || length >= kWindowsFolderSize) return String();
  String folder(buffer, length);
  // A drive root keeps no backslash, so that callers can always add one.
  if (folder.size() == kDriveRootLength) Delete(folder, kDriveRootLength, 1);
  return folder;
}

bool ShellFileOperation(UINT operation, const char* folder, const char* fileName,
                        const char* destination) {
  const String found = SearchFolder(folder, fileName);
  if (found.empty()) return true;  // nothing to operate on

  std::vector<char> from = SingleEntryList(found);
  std::vector<char> to;
  if (destination) to = SingleEntryList(destination);

  SHFILEOPSTRUCTA fileOperation{};
  fileOperation.wFunc = operation;
  fileOperation.pFrom = from.data();
  fileOperation.pTo = destination ? to.data() : nullptr;
  fileOperation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION;
  if (Shell32::SHFileOperationA(&fileOperation) != 0) return false;
  if (destination) SetFileAttributesA(destination, FILE_ATTRIBUTE_NORMAL);
  return true;
}
#endif
