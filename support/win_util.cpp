/*
 * Helpers that prepare and undo what a test changes on the machine, and small wrappers that turn
 * Win32 calls into std::string results. The scoped classes change a folder, file, environment
 * variable or registry value in the constructor and undo it in the destructor, so two of them on
 * the same name must end in reverse order. Their folder and registry constructors throw when the
 * change fails, while removal ignores failures, since destructors run it too. The reading helpers
 * mostly answer failure with an empty result; the three directory lookups throw instead. Names
 * travel as ANSI text, except inside the tree removal, which works on wide names.
 */
#include "win_util.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace support {

namespace {

constexpr DWORD kReadChunk = 4096;
// Room for the longest text that FormatMessage gives for an error.
constexpr DWORD kErrorTextLength = 512;

// Wide, so that what a test named outside the ANSI code page goes too.
void RemoveTree(const std::wstring& folder) {
  // Empties the folder depth first, because RemoveDirectoryW takes only an empty folder. A missing
  // folder gives no search handle and the last call just fails. No result is checked, so a file
  // still held open simply stays, along with the folders above it.
  WIN32_FIND_DATAW found;
  const UniqueFindHandle search(FindFirstFileW(JoinPath(folder, L"*").c_str(), &found));
  if (search) {
    do {
      const std::wstring name = found.cFileName;
      // Following these two would recurse into the same folder or climb to its parent. The
      // continue jumps to the loop's condition, so FindNextFileW still moves on.
      if (name == L"." || name == L"..") continue;
      const std::wstring path = JoinPath(folder, name);
      const DWORD attributes = found.dwFileAttributes;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // A link or junction goes itself: what it points to is not the
        // test's to remove.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
          RemoveDirectoryW(path.c_str());
        } else {
          RemoveTree(path);
        }
      } else {
        // DeleteFileW refuses a read-only file, so the attributes are reset first.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(search.get(), &found));
  }
  RemoveDirectoryW(folder.c_str());
}

void RemoveTree(const std::string& folder) { RemoveTree(Widen(folder)); }

}  // namespace

ScopedFolder::ScopedFolder(std::string path) : path_(std::move(path)) {
  // What an earlier run left is removed first, as CreateDirectoryA fails on a folder that exists.
  // It makes one level only: the parent must be there already.
  RemoveTree(path_);
  if (!CreateDirectoryA(path_.c_str(), nullptr)) {
    throw std::runtime_error("cannot create " + path_ + ": " + LastErrorText());
  }
}

ScopedFolder::~ScopedFolder() { RemoveTree(path_); }

// Whatever a fault left at the path goes too: a read-only file, or a folder.
void RemovePath(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  // Nothing at the path is the normal case for a first run, not an error.
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    RemoveTree(path);
    return;
  }
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(path.c_str());
}

// Only clears the path, before and after; creating the file is left to whoever uses it.
ScopedFile::ScopedFile(std::string path) : path_(std::move(path)) { RemovePath(path_); }

ScopedFile::~ScopedFile() { RemovePath(path_); }

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const char* value)
    : name_(std::move(name)) {
  // The size asked for counts the terminator, so a variable set to an empty text gives 1 and only
  // a missing one gives 0. The text alone could not tell the two apart.
  had_value_ = GetEnvironmentVariableA(name_.c_str(), nullptr, 0) != 0;
  if (had_value_) old_value_ = EnvironmentVariable(name_.c_str());
  // A null value removes the variable; the destructor relies on the same rule when there was none
  // before.
  SetEnvironmentVariableA(name_.c_str(), value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  SetEnvironmentVariableA(name_.c_str(), had_value_ ? old_value_.c_str() : nullptr);
}

ScopedRegistryVariable::ScopedRegistryVariable(HKEY root, const char* key, std::string name,
                                               const char* value)
    : name_(std::move(name)) {
  // Opens the key or creates it. Only the value is put back later, so a key created here remains.
  if (RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                      key_.put(), nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error(std::string("cannot open ") + key);
  }
  DWORD size = 0;
  // Asks for the type and size alone; the data follows once the buffer is large enough.
  had_value_ = RegQueryValueExA(key_.get(), name_.c_str(), nullptr, &old_type_, nullptr, &size) ==
               ERROR_SUCCESS;
  if (had_value_) {
    old_data_.resize(size);
    had_value_ = RegQueryValueExA(key_.get(), name_.c_str(), nullptr, &old_type_, old_data_.data(),
                                  &size) == ERROR_SUCCESS;
    old_data_.resize(size);
  }
  // Null means that the value is to be absent. Otherwise the size stored counts the terminator:
  // "abc" takes 4 bytes.
  if (value == nullptr) {
    RegDeleteValueA(key_.get(), name_.c_str());
  } else if (RegSetValueExA(key_.get(), name_.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(value),
                            static_cast<DWORD>(std::strlen(value) + 1)) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot set " + name_ + " in " + key);
  }
}

ScopedRegistryVariable::~ScopedRegistryVariable() {
  if (had_value_) {
    // The old type goes back with the raw bytes, so a value that was not REG_SZ does not become
    // one.
    RegSetValueExA(key_.get(), name_.c_str(), 0, old_type_, old_data_.data(),
                   static_cast<DWORD>(old_data_.size()));
  } else {
    RegDeleteValueA(key_.get(), name_.c_str());
  }
}

std::string WindowsDirectory() {
  char path[MAX_PATH];
  const UINT length = GetWindowsDirectoryA(path, sizeof path);
  // On success the length leaves out the terminator; when the buffer is too small it is the size
  // needed. So both 0 and anything from the buffer size up are failures.
  if (length == 0 || length >= sizeof path) throw std::runtime_error("no Windows directory");
  return path;
}

std::string SystemDirectory() {
  char path[MAX_PATH];
  const UINT length = GetSystemDirectoryA(path, sizeof path);
  if (length == 0 || length >= sizeof path) throw std::runtime_error("no system directory");
  return path;
}

std::string TempDirectory() {
  char path[MAX_PATH];
  const DWORD length = GetTempPathA(sizeof path, path);
  if (length == 0 || length >= sizeof path) throw std::runtime_error("no temp directory");
  std::string result = path;
  // GetTempPathA ends its answer with a backslash, which is dropped: "C:\Temp\" becomes "C:\Temp".
  if (!result.empty() && result.back() == '\\') result.pop_back();
  return result;
}

std::string ToWindowsPath(const std::string& path) {
  if (path.empty() || path.front() != '/') return path;
  // Moved with the test kit: the build folder's files lie under the kit.
  const std::string built_in = EnvironmentVariable(kBuiltInVariable);
  const bool moved = !built_in.empty() && path.compare(0, built_in.size(), built_in) == 0 &&
                     (path.size() == built_in.size() || path[built_in.size()] == '/');
  std::string result =
      moved ? EnvironmentVariable(kMovedToVariable) + path.substr(built_in.size()) : "Z:" + path;
  std::replace(result.begin(), result.end(), '/', '\\');
  return result;
}

std::string EnvironmentVariable(const char* name) {
  const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
  if (size == 0) return {};
  std::string value(size, '\0');
  // The first call counts the terminator, this one does not: for "abc" size is 4 and length 3,
  // which cuts the spare null off.
  const DWORD length = GetEnvironmentVariableA(name, value.data(), size);
  // Changed between the two calls: what it holds now did not fit.
  value.resize(length < size ? length : 0);
  return value;
}

// An unset and an empty variable both give the fallback; text that does not start with a number
// makes std::stoul throw.
unsigned long NumberFromEnvironment(const char* name, unsigned long fallback) {
  const std::string value = EnvironmentVariable(name);
  return value.empty() ? fallback : std::stoul(value);
}

// Skips the program's name and the blanks after it: "C:\a b\x.exe" in quotes, followed by /s,
// gives /s. Without quotes the name ends at the first blank.
std::string CommandTail(const char* command_line) {
  const char* p = command_line;
  if (*p == '"') {
    ++p;
    while (*p != '\0' && *p != '"') ++p;
    // With no closing quote the pointer stands on the terminator and must not pass it; the tail is
    // then empty.
    if (*p == '"') ++p;
  } else {
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

std::string Lower(std::string text) {
  // Taken as unsigned char because std::tolower is undefined for the negative values that plain
  // char can give beyond ASCII.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Compares text only: a short name, a relative path or a forward slash does not equal its other
// spelling.
bool SamePath(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

bool FileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool PathExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// One body for narrow and wide text; value_type gives the separator the matching character type.
// "C:\" and "x" give "C:\x", with no second backslash.
template <class Text>
Text JoinPathOf(const Text& folder, const Text& name) {
  if (!folder.empty() && folder.back() == '\\') return folder + name;
  return folder + typename Text::value_type('\\') + name;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  return JoinPathOf(folder, name);
}

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
  return JoinPathOf(folder, name);
}

namespace {

std::vector<std::string> Matching(const std::string& folder, const std::string& pattern,
                                  bool folders_too) {
  std::vector<std::string> paths;
  WIN32_FIND_DATAA found;
  const UniqueFindHandle search(FindFirstFileA(JoinPath(folder, pattern).c_str(), &found));
  if (!search) return paths;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    if (folders_too || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      paths.push_back(JoinPath(folder, name));
    }
  } while (FindNextFileA(search.get(), &found));
  // The order in which a search finds names depends on the file system; sorting makes the result
  // repeatable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

std::vector<std::string> FilesMatching(const std::string& folder, const std::string& pattern) {
  return Matching(folder, pattern, false);
}

std::vector<std::string> EntriesMatching(const std::string& folder, const std::string& pattern) {
  return Matching(folder, pattern, true);
}

// UTC in 100 ns ticks since 1601, joined from two 32-bit halves. It follows the system clock, so
// it can jump when that is set.
std::uint64_t Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// Must come straight after the call that failed, before another Win32 call replaces the error.
std::string LastErrorText() { return "error " + std::to_string(GetLastError()); }

std::string ErrorText(DWORD error) {
  char text[kErrorTextLength] = {};
  // No arguments are passed, so inserts such as %1 must be left as they stand. The width mask
  // turns the message's own line breaks into spaces, and the loop below trims those at the end.
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, error, 0, text, sizeof text, nullptr);
  while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1]))) --length;
  return std::string(text, length);
}

std::string ReadWhatCanBeRead(const std::string& path) {
  // Sharing everything lets it read a file that another process still has open for writing.
  const UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string text;
  if (!file) return text;
  char chunk[kReadChunk];
  DWORD read = 0;
  // Ends at the end of the file or at the first failed read, keeping what came before. A
  // 10000-byte file comes as 4096, 4096 and 1808 bytes.
  while (ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr) && read > 0) {
    text.append(chunk, read);
  }
  return text;
}

std::wstring Widen(const std::string& text) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here. Passing
  // the real length below, not -1, keeps a terminator out of the result.
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_ACP, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

// A character the code page lacks comes back changed: on a Western one a Cyrillic letter turns
// into a question mark, and the texts differ.
bool FitsAnsiCodePage(const std::wstring& text) { return Widen(Narrow(text)) == text; }

std::string SecurityText(const std::string& path) {
  constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, kWhat, nullptr, nullptr, nullptr, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return std::string();
  }
  // The system allocated the descriptor; the owner covers the early return below as well.
  const UniqueLocalMemory owned(descriptor);
  char* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, kWhat,
                                                            &text, nullptr)) {
    return std::string();
  }
  const UniqueLocalMemory owned_text(text);
  // The returned string is built from the buffer before the owners above are destroyed.
  return text;
}

}  // namespace support
