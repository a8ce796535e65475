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

#include <memory>
#include <vector>

#include "Forms.h"
#include "SystemLibraries.h"
#include "WinHandles.h"

namespace {

// GetWindowsDirectoryA's buffer holds one character more than it is told,
// so that the text is always terminated.
constexpr UINT kWindowsFolderSize = 255;
constexpr size_t kDriveRootLength = 3;  // "C:\"
// A found path that outgrows its buffer again on every retry is changing
// under the search; give up rather than ask for ever.
constexpr int kSearchAttempts = 3;
constexpr wchar_t kNameValueSeparator = L'=';
constexpr wchar_t kQuote = L'"';
constexpr wchar_t kBlank = L' ';
constexpr wchar_t kPathDelimiterW = L'\\';
constexpr wchar_t kAllEntries[] = L"\\*";
constexpr wchar_t kThisFolder[] = L".";
constexpr wchar_t kParentFolder[] = L"..";
constexpr wchar_t kTempVariable[] = L"TEMP";
constexpr wchar_t kTmpVariable[] = L"TMP";
// Who the user is, and nothing that loads code. Setup programs write the
// user's settings and shortcuts through these; what they read from there
// they would read as the user anyway.
constexpr const wchar_t* kIdentityVariables[] = {
    L"USERNAME",  L"USERDOMAIN", L"USERDNSDOMAIN", L"USERPROFILE", L"APPDATA",     L"LOCALAPPDATA",
    L"HOMEDRIVE", L"HOMEPATH",   L"HOMESHARE",     L"LOGONSERVER", L"SESSIONNAME", L"CLIENTNAME"};
// What a failed CreateEnvironmentBlock is taken to mean when it sets no
// error of its own.
constexpr DWORD kNoMachineEnvironment = ERROR_ENVVAR_NOT_FOUND;
constexpr char kCannotStart[] = "Cannot start ";
constexpr char kCannotRemove[] = "Cannot remove ";
constexpr char kReasonSeparator[] = ": ";
constexpr char kWindowsError[] = "Windows error ";
// Where Windows' text for an error names the file it is about.
constexpr char kFileInsert[] = "%1";
// Windows' longest error texts run to a few hundred characters.
constexpr DWORD kErrorTextSize = 1024;

// A double-zero-terminated list holding one entry, as the shell's file
// operations take it.
std::vector<char> SingleEntryList(const String& entry) {
  std::vector<char> list(entry.begin(), entry.end());
  list.push_back('\0');
  list.push_back('\0');
  return list;
}

// The name of an environment entry: up to its first "=" after the first
// character, since Windows keeps each drive's current folder under a name
// that starts with one ("=C:").
size_t EnvironmentNameLength(const wchar_t* entry, size_t length) {
  for (size_t at = 1; at < length; ++at) {
    if (entry[at] == kNameValueSeparator) return at;
  }
  return length;
}

// Unicode text in the ANSI code page, as the ANSI functions of Windows would
// give it.
String WideToAnsi(const WideString& text) {
  if (text.empty()) return String();
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_ACP, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  String ansi(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), size, ansi.data(), length, nullptr, nullptr);
  return ansi;
}

// A copy of the environment block at `block`, terminating empty entry
// included.
std::vector<wchar_t> CopyOfBlock(const wchar_t* block) {
  std::vector<wchar_t> environment;
  if (block) {
    const wchar_t* end = block;
    while (*end != L'\0') end += std::char_traits<wchar_t>::length(end) + 1;
    environment.assign(block, end);
  }
  environment.push_back(L'\0');
  return environment;
}

// The value of `name` in `environment`, whatever the case of either; false
// when it holds no such variable.
bool EnvironmentValue(const std::vector<wchar_t>& environment, const WideString& name,
                      WideString& value) {
  const wchar_t* at = environment.data();
  const wchar_t* const end = at + environment.size();
  while (at < end && *at != L'\0') {
    const wchar_t* const entryEnd = std::find(at, end, L'\0');
    const size_t length = static_cast<size_t>(entryEnd - at);
    const size_t nameLength = EnvironmentNameLength(at, length);
    if (nameLength < length &&
        CompareStringOrdinal(at, static_cast<int>(nameLength), name.data(),
                             static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
      value.assign(at + nameLength + 1, entryEnd);
      return true;
    }
    at = entryEnd + 1;
  }
  return false;
}

struct TEnvironmentBlockDeleter {
  void operator()(void* block) const { Userenv::DestroyEnvironmentBlock(block); }
};

void ReplaceAll(String& text, const String& what, const String& with) {
  for (size_t at = text.find(what); at != String::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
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

void WaitForProcess(HANDLE process) {
  // Answers what other threads send to this thread's windows while it
  // waits: a child that broadcasts a message (WM_SETTINGCHANGE after
  // changing the environment, WM_DDE_INITIATE when it opens a document)
  // waits for every top-level window to answer, and would otherwise wait
  // for the launcher's hidden ones while the launcher waits for the child.
  for (;;) {
    const DWORD woken = User32::MsgWaitForMultipleObjectsEx(1, &process, INFINITE, QS_SENDMESSAGE,
                                                            MWMO_INPUTAVAILABLE);
    if (woken != WAIT_OBJECT_0 + 1) return;  // ended, or no longer waitable
    // Delivers the pending sent messages to their windows; with
    // PM_QS_SENDMESSAGE it takes no posted message off the queue.
    MSG message;
    User32::PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

WideString AnsiToWide(const String& text) {
  if (text.empty()) return WideString();
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  WideString wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
  return wide;
}

namespace {

// `lead`, the file name of `file`, and Windows' text for `error`.
String FileErrorText(const char* lead, const WideString& file, DWORD error) {
  const String name = WideToAnsi(file.substr(ExtractFilePath(file).size()));
  char buffer[kErrorTextSize];
  // One line, whatever breaks Windows' text has; its inserts are not filled
  // in, since what each stands for is not known here.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, error, 0, buffer, kErrorTextSize, nullptr);
  String reason = length != 0 ? Trim(String(buffer, length)) : String();
  if (reason.empty()) reason = kWindowsError + IntToStr(static_cast<int>(error));
  ReplaceAll(reason, kFileInsert, name);
  return lead + name + kReasonSeparator + reason;
}

}  // namespace

String CannotStartText(const WideString& file, DWORD error) {
  return FileErrorText(kCannotStart, file, error);
}

String CannotRemoveText(const WideString& file, DWORD error) {
  return FileErrorText(kCannotRemove, file, error);
}

std::vector<wchar_t> CurrentEnvironment() {
  wchar_t* block = GetEnvironmentStringsW();
  std::vector<wchar_t> environment = CopyOfBlock(block);
  if (block) FreeEnvironmentStringsW(block);
  return environment;
}

DWORD MachineEnvironment(std::vector<wchar_t>& environment) {
  void* block = nullptr;
  SetLastError(ERROR_SUCCESS);
  if (!Userenv::CreateEnvironmentBlock(&block, nullptr, FALSE)) {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : kNoMachineEnvironment;
  }
  const std::unique_ptr<void, TEnvironmentBlockDeleter> owned(block);
  environment = CopyOfBlock(static_cast<const wchar_t*>(block));
  return ERROR_SUCCESS;
}

std::vector<wchar_t> ChildEnvironment(const std::vector<wchar_t>& machine,
                                      const std::vector<wchar_t>& own, const WideString& folder) {
  std::vector<wchar_t> environment = machine;
  WideString value;
  for (const wchar_t* name : kIdentityVariables) {
    if (EnvironmentValue(own, name, value)) environment = EnvironmentWith(environment, name, value);
  }
  // Setup programs write their helpers to TEMP and load DLLs from there: it
  // must be a folder that only administrators can change, like the one the
  // child runs in.
  return EnvironmentWith(EnvironmentWith(environment, kTempVariable, folder), kTmpVariable, folder);
}

std::vector<wchar_t> EnvironmentWith(const std::vector<wchar_t>& environment,
                                     const WideString& name, const WideString& value) {
  std::vector<wchar_t> result;
  result.reserve(environment.size() + name.size() + value.size() + 2);
  bool placed = false;
  const auto place = [&] {
    result.insert(result.end(), name.begin(), name.end());
    result.push_back(kNameValueSeparator);
    result.insert(result.end(), value.begin(), value.end());
    result.push_back(L'\0');
    placed = true;
  };
  const wchar_t* at = environment.data();
  const wchar_t* const end = at + environment.size();
  while (at < end && *at != L'\0') {
    const wchar_t* const entryEnd = std::find(at, end, L'\0');
    const size_t length = static_cast<size_t>(entryEnd - at);
    const int order = CompareStringOrdinal(at, static_cast<int>(EnvironmentNameLength(at, length)),
                                           name.data(), static_cast<int>(name.size()), TRUE);
    if (!placed && order != CSTR_LESS_THAN) place();
    if (order != CSTR_EQUAL) {
      result.insert(result.end(), at, entryEnd);
      result.push_back(L'\0');
    }
    at = entryEnd + 1;
  }
  if (!placed) place();
  result.push_back(L'\0');
  return result;
}

bool ExecuteAndWait(HWND owner, const WideString& file, const char* parameters,
                    const WideString& folder, DWORD* exitCode) {
  WideString commandLine = kQuote + file + kQuote;
  if (parameters) commandLine += kBlank + AnsiToWide(parameters);
  std::vector<wchar_t> machine;
  DWORD error = MachineEnvironment(machine);
  PROCESS_INFORMATION started{};
  if (error == ERROR_SUCCESS) {
    std::vector<wchar_t> environment = ChildEnvironment(machine, CurrentEnvironment(), folder);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    if (!CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(), folder.c_str(), &startup,
                        &started)) {
      error = GetLastError();
    }
  }
  if (error != ERROR_SUCCESS) {
    Application->ShowMessageBox(owner, CannotStartText(file, error), Application->Title(),
                                MB_OK | MB_ICONSTOP);
    return false;
  }
  const UniqueHandle thread(started.hThread);
  const UniqueHandle process(started.hProcess);
  WaitForProcess(process.get());
  if (exitCode && !GetExitCodeProcess(process.get(), exitCode)) *exitCode = STILL_ACTIVE;
  return true;
}

bool RemoveFolderTree(const WideString& folder) {
  bool removedAll = true;
  WIN32_FIND_DATAW found;
  const UniqueFindHandle search(FindFirstFileW((folder + kAllEntries).c_str(), &found));
  if (search) {
    do {
      const WideString name = found.cFileName;
      if (name == kThisFolder || name == kParentFolder) continue;
      const WideString path = folder + kPathDelimiterW + name;
      const DWORD attributes = found.dwFileAttributes;
      const bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      // A link or junction goes itself; what it points to was never the
      // launcher's.
      if (isFolder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        removedAll = RemoveFolderTree(path) && removedAll;
        continue;
      }
      if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      }
      const bool removed =
          isFolder ? RemoveDirectoryW(path.c_str()) != FALSE : DeleteFileW(path.c_str()) != FALSE;
      if (!removed) {
        MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        removedAll = false;
      }
    } while (FindNextFileW(search.get(), &found));
  }
  if (!RemoveDirectoryW(folder.c_str())) {
    // Recorded after what it holds, so that it is empty by its turn.
    MoveFileExW(folder.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    return false;
  }
  return removedAll;
}

DWORD RemoveFileAnyway(const WideString& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : error;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_SUCCESS;
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly) {
    const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (!SetFileAttributesW(path.c_str(), writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL)) {
      return GetLastError();
    }
  }
  if (DeleteFileW(path.c_str())) return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  // Left as it was found.
  if (readOnly) SetFileAttributesW(path.c_str(), attributes);
  return error;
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
#endif
