// What the test, demo and benchmark programs share of Windows: scratch
// folders, files and registry keys that clean up after themselves, and the
// folders, variables and command line of the running process.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "WinHandles.h"

namespace support {

// A fresh folder: whatever stood at the path is removed first, and the
// folder with everything in it when the owner goes. Throws
// std::runtime_error when the folder cannot be made.
class ScopedFolder {
 public:
  explicit ScopedFolder(std::string path);
  ScopedFolder(const ScopedFolder&) = delete;
  ScopedFolder& operator=(const ScopedFolder&) = delete;
  ~ScopedFolder();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that must not outlive the test nor stay from an earlier one:
// removed when taken and when the owner goes, even when read-only or a
// folder.
class ScopedFile {
 public:
  explicit ScopedFile(std::string path);
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ~ScopedFile();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Removes a file, read-only or not, or a folder with everything in it;
// nothing when there is none.
void RemovePath(const std::string& path);

// root\SOFTWARE\<name> in the registry view `view` (KEY_WOW64_32KEY or
// KEY_WOW64_64KEY; 0 for the program's own), removed with all below it now
// and when the owner goes.
class ScratchKey {
 public:
  ScratchKey(HKEY root, std::string name, REGSAM view = 0);
  ScratchKey(const ScratchKey&) = delete;
  ScratchKey& operator=(const ScratchKey&) = delete;
  ~ScratchKey();
  // Creates <name>\<sub_path> (or <name> itself, for "") if need be and opens
  // it with all access; an empty owner when that fails.
  UniqueRegKey Create(const std::string& sub_path) const;

 private:
  void Remove() const;

  HKEY root_;
  std::string name_;
  REGSAM view_;
};

// Sets an environment variable (or removes it, for nullptr) that the
// launcher will inherit; puts back the earlier state when the owner goes.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const char* value);
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
  ~ScopedEnvironmentVariable();

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

// Where Windows keeps the environment it builds processes' environments
// from: the machine's, under HKEY_LOCAL_MACHINE, which only administrators
// may write; the user's, under HKEY_CURRENT_USER, which any program of the
// user's may.
constexpr char kMachineEnvironmentKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr char kUserEnvironmentKey[] = "Environment";

// Sets a variable of such an environment in the registry as a string (or
// removes it, for nullptr); puts back what was there, of whatever type, when
// the owner goes. Throws std::runtime_error when the key cannot be opened.
class ScopedRegistryVariable {
 public:
  ScopedRegistryVariable(HKEY root, const char* key, std::string name, const char* value);
  ScopedRegistryVariable(const ScopedRegistryVariable&) = delete;
  ScopedRegistryVariable& operator=(const ScopedRegistryVariable&) = delete;
  ~ScopedRegistryVariable();

 private:
  UniqueRegKey key_;
  std::string name_;
  bool had_value_ = false;
  DWORD old_type_ = REG_NONE;
  std::vector<BYTE> old_data_;
};

// The folders as GetWindowsDirectory (the one the launcher unpacks into),
// GetSystemDirectory and GetTempPath name them; each throws
// std::runtime_error when Windows gives none.
std::string WindowsDirectory();
std::string SystemDirectory();
std::string TempDirectory();  // without the trailing backslash
// Paths that CMake hands over are Unix paths; Wine shows the Unix root as Z:.
// Where the test kit's runner names the build folder that the paths were
// made in (kBuiltInVariable) and the folder that now holds its files
// (kMovedToVariable), a path under the one maps to the other.
constexpr char kBuiltInVariable[] = "TQUILLPAK_BUILT_IN";
constexpr char kMovedToVariable[] = "TQUILLPAK_MOVED_TO";
std::string ToWindowsPath(const std::string& path);
// The variable's value; empty when it is not set.
std::string EnvironmentVariable(const char* name);
// The variable's value as a number; `fallback` when it is not set.
unsigned long NumberFromEnvironment(const char* name, unsigned long fallback);
// The command line after the program name and the blanks that follow it,
// split the way the C runtime finds argv[0].
std::string CommandTail(const char* command_line);
std::string Lower(std::string text);
bool SamePath(const std::string& a, const std::string& b);
// Whether a file stands at `path`; a folder there does not count.
bool FileExists(const std::string& path);
// Whether anything stands at `path`: a file, a folder or a link.
bool PathExists(const std::string& path);
std::string JoinPath(const std::string& folder, const std::string& name);
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);
// The files in `folder` whose names match `pattern`, as paths, sorted;
// folders do not count.
std::vector<std::string> FilesMatching(const std::string& folder, const std::string& pattern);
// The same for files and folders alike.
std::vector<std::string> EntriesMatching(const std::string& folder, const std::string& pattern);
// Begins the line with which a test says that it started a program again,
// or ran a part of itself again, because Wine ended a program before it
// had started; tools/wine-run.sh and run-tests.exe list these lines.
constexpr char kStartedAgain[] = "started again: ";
std::string LastErrorText();
// Whether this process runs under Wine rather than Windows: Wine's ntdll
// alone exports its version. Here in full, for the test kit's runner, which
// takes only headers from here.
inline bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
// Windows' own text for the error, as FormatMessage gives it, on one line
// and without the blanks that end it.
std::string ErrorText(DWORD error);
// What can be read of the file, sharing it with everyone: nothing when it
// cannot be opened, and what was read until then when reading fails (files
// under Z:\proc may vanish or refuse reading at any moment).
std::string ReadWhatCanBeRead(const std::string& path);
// Text between the ANSI code page and UTF-16, as Windows' A functions convert
// it: a letter that the code page lacks becomes '?'.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);
// Whether every letter of `text` survives the way to the ANSI code page.
bool FitsAnsiCodePage(const std::wstring& text);
// System time in 100 ns ticks, comparable across processes.
std::uint64_t Now();
// The owner and DACL of the file or folder at `path`, as security
// descriptor text (SDDL); empty when they cannot be read.
std::string SecurityText(const std::string& path);

}  // namespace support
