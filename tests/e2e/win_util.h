// Small owners of Windows resources for the end-to-end driver.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "UniqueHandle.h"

namespace e2e {

class UniqueRegKey {
 public:
  UniqueRegKey() = default;
  explicit UniqueRegKey(HKEY key) : key_(key) {}
  UniqueRegKey(UniqueRegKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  UniqueRegKey& operator=(UniqueRegKey&&) = delete;
  UniqueRegKey(const UniqueRegKey&) = delete;
  UniqueRegKey& operator=(const UniqueRegKey&) = delete;
  ~UniqueRegKey();
  HKEY get() const { return key_; }
  HKEY* put() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

// A fresh folder, removed with everything in it when the owner goes.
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

std::string WindowsDirectory();
std::string SystemDirectory();
std::string TempDirectory();  // without the trailing backslash
// Paths that CMake hands over are Unix paths; Wine shows the Unix root as Z:.
std::string ToWindowsPath(const std::string& path);
std::string EnvironmentVariable(const char* name);
std::string Lower(std::string text);
bool SamePath(const std::string& a, const std::string& b);
bool FileExists(const std::string& path);
std::string JoinPath(const std::string& folder, const std::string& name);
std::vector<std::string> FilesMatching(const std::string& folder, const std::string& pattern);
std::string LastErrorText();

}  // namespace e2e
