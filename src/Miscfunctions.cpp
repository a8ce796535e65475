#include "Miscfunctions.h"

#include <algorithm>
#include <climits>

std::unique_ptr<TStringList> SplitText(const String& text, const String& delimiter) {
  auto items = std::make_unique<TStringList>();
  if (delimiter.empty()) {
    items->Add(text);
    return items;
  }
  // One pass over the text. Each piece's search starts afresh after the
  // delimiter in front of it, so whether a byte is the second byte of a
  // double-byte character is counted from that piece's start, as a search in
  // the rest of the text alone would count it.
  // A text of megabytes can hold millions of pieces: room for at most one
  // more than there are occurrences, before the first is added.
  size_t occurrences = 0;
  for (size_t at = text.find(delimiter); at != String::npos; at = text.find(delimiter, at + 1)) {
    ++occurrences;
  }
  items->SetCapacity(static_cast<int>(std::min<size_t>(occurrences + 1, INT_MAX)));
  size_t pieceStart = 0;
  size_t scanned = 0;      // bytes before this are classified
  bool trailByte = false;  // whether the byte at `scanned` is a second byte
  size_t from = 0;
  for (size_t at = text.find(delimiter, from); at != String::npos;
       at = text.find(delimiter, from)) {
    for (; scanned < at; ++scanned) {
      trailByte = !trailByte && IsLeadByte(static_cast<unsigned char>(text[scanned]));
    }
    if (trailByte) {
      from = at + 1;
      continue;
    }
    items->Add(Trim(text.substr(pieceStart, at - pieceStart)));
    pieceStart = at + delimiter.size();
    scanned = pieceStart;
    trailByte = false;
    from = pieceStart;
  }
  items->Add(text.substr(pieceStart));
  return items;
}

#ifdef _WIN32
#include <shellapi.h>

#include <vector>

#include "Forms.h"
#include "SystemLibraries.h"

namespace {

// GetWindowsDirectoryA's buffer holds one character more than it is told,
// so that the text is always terminated.
constexpr UINT kWindowsFolderSize = 255;
constexpr size_t kDriveRootLength = 3;  // "C:\"
// A found path that outgrows its buffer again on every retry is changing
// under the search; give up rather than ask for ever.
constexpr int kSearchAttempts = 3;

// A double-zero-terminated list holding one entry, as the shell's file
// operations take it.
std::vector<char> SingleEntryList(const String& entry) {
  std::vector<char> list(entry.begin(), entry.end());
  list.push_back('\0');
  list.push_back('\0');
  return list;
}

}  // namespace

String SearchFolder(const char* folder, const char* fileName, TSearchPath search) {
  std::vector<char> buffer(MAX_PATH);
  for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
    const DWORD length = search(folder, fileName, nullptr, static_cast<DWORD>(buffer.size()),
                                buffer.data(), nullptr);
    if (length == 0) return String();
    if (length < buffer.size()) return String(buffer.data(), length);
    // Too long for the buffer, which was then left unfilled: the answer is
    // the size needed, terminating zero included. Always grow, so that an
    // answer of exactly the buffer's size cannot repeat the same call.
    buffer.resize(std::max<size_t>(length, buffer.size() + 1));
  }
  // The path kept growing between the calls; nothing found to operate on.
  return String();
}

WideString AnsiToWide(const String& text) {
  if (text.empty()) return WideString();
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  WideString wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
  return wide;
}

String WideToAnsi(const WideString& text) {
  if (text.empty()) return String();
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_ACP, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  String ansi(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), size, ansi.data(), length, nullptr, nullptr);
  return ansi;
}

String GetWindowsFolder(TGetWindowsDirectory getWindowsDirectory) {
  char buffer[kWindowsFolderSize + 1];
  const UINT length = getWindowsDirectory(buffer, kWindowsFolderSize);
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
  // The search finds folders too. The launcher unpacks and removes a file;
  // a folder of that name, and whatever it holds, was never its own.
  const DWORD attributes = GetFileAttributesA(found.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return true;
  }

  std::vector<char> from = SingleEntryList(found);
  std::vector<char> to;
  if (destination) to = SingleEntryList(destination);

  SHFILEOPSTRUCTA fileOperation{};
  fileOperation.wFunc = operation;
  fileOperation.pFrom = from.data();
  fileOperation.pTo = destination ? to.data() : nullptr;
  fileOperation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | Application->FileOperationUiFlags();
  if (Shell32::SHFileOperationA(&fileOperation) != 0) return false;
  if (destination) SetFileAttributesA(destination, FILE_ATTRIBUTE_NORMAL);
  return true;
}

TOutcome<> RemoveFileAnyway(const WideString& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return Failed(error);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly) {
    const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (!SetFileAttributesW(path.c_str(), writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL)) {
      return Failed(GetLastError());
    }
  }
  if (DeleteFileW(path.c_str())) return {};
  const DWORD error = GetLastError();
  // Left as it was found.
  if (readOnly) SetFileAttributesW(path.c_str(), attributes);
  return Failed(error);
}

#endif
