// Stands in for the self-extracting archive: accepts exactly
// "-o<folder> -p<password> -y", and with the right password writes the setup
// stand-in it carries as <folder>\VarnSetup.exe. Records how it was started.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ArchivePassword.h"
#include "record.h"
#include "setup_resource.h"

namespace {

constexpr char kSetupFileName[] = "VarnSetup.exe";
constexpr char kOutputSwitch[] = "-o";
constexpr char kPasswordSwitch[] = "-p";
constexpr char kYesSwitch[] = "-y";
constexpr std::size_t kSwitchLength = 2;
constexpr std::size_t kSwitchCount = 3;
// Long enough that a caller that goes on without waiting starts the setup
// before this has ended.
constexpr DWORD kRunTimeMs = 500;

enum ExitCode : int {
  kExtracted = 0,
  kBadSwitches = 2,
  kWrongPassword = e2e::kArchivePasswordRefusedExitCode,
  kWriteFailed = 4,
  kToldToLeaveNothing = e2e::kArchiveLeftNothingExitCode,
};

std::vector<std::string> SplitOnBlanks(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t end = std::min(text.find(' ', begin), text.size());
    parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string SetupPath(const std::string& folder) {
  std::string path = folder;
  if (path.empty() || path.back() != '\\') path += '\\';
  return path + kSetupFileName;
}

// A folder where the setup program belongs, with a file that a careless
// removal would take along.
bool WriteFolderInstead(const std::string& folder) {
  const std::string path = SetupPath(folder);
  if (!CreateDirectoryA(path.c_str(), nullptr)) return false;
  const std::string kept = path + "\\" + e2e::kKeptFileName;
  const UniqueHandle file(CreateFileA(kept.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  return static_cast<bool>(file);
}

// A file where the setup program belongs that Windows cannot start.
bool WriteNotAProgram(const std::string& folder) {
  static constexpr char kText[] = "This is not a program.\r\n";
  const UniqueHandle file(CreateFileA(SetupPath(folder).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD written = 0;
  return WriteFile(file.get(), kText, sizeof kText - 1, &written, nullptr) != FALSE;
}

bool WriteSetupProgram(const std::string& folder) {
  HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(SETUP_PROGRAM_RESOURCE), RT_RCDATA);
  HGLOBAL loaded = found != nullptr ? LoadResource(nullptr, found) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) return false;
  const DWORD size = SizeofResource(nullptr, found);

  const std::string path = SetupPath(folder);
  bool ok = false;
  {
    const UniqueHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD written = 0;
    ok = WriteFile(file.get(), bytes, size, &written, nullptr) && written == size;
  }  // closed before a failed file is removed
  if (!ok) DeleteFileA(path.c_str());
  return ok;
}

ExitCode Extract(const std::string& tail) {
  const std::vector<std::string> switches = SplitOnBlanks(tail);
  if (switches.size() != kSwitchCount || !StartsWith(switches[0], kOutputSwitch) ||
      switches[0].size() == kSwitchLength || !StartsWith(switches[1], kPasswordSwitch) ||
      switches[2] != kYesSwitch) {
    return kBadSwitches;
  }
  std::string password = kArchivePassword;
  if (GetEnvironmentVariableA(e2e::kArchiveOtherPasswordVariable, nullptr, 0) != 0) {
    password += "-other";
  }
  if (switches[1].substr(kSwitchLength) != password) return kWrongPassword;
  if (GetEnvironmentVariableA(e2e::kArchiveLeavesNothingVariable, nullptr, 0) != 0) {
    return kToldToLeaveNothing;
  }
  const std::string folder = switches[0].substr(kSwitchLength);
  if (GetEnvironmentVariableA(e2e::kArchiveFolderVariable, nullptr, 0) != 0) {
    return WriteFolderInstead(folder) ? kExtracted : kWriteFailed;
  }
  if (GetEnvironmentVariableA(e2e::kArchiveNotProgramVariable, nullptr, 0) != 0) {
    return WriteNotAProgram(folder) ? kExtracted : kWriteFailed;
  }
  if (!WriteSetupProgram(folder)) return kWriteFailed;
  if (GetEnvironmentVariableA(e2e::kArchiveReadOnlyVariable, nullptr, 0) != 0) {
    SetFileAttributesA(SetupPath(folder).c_str(), FILE_ATTRIBUTE_READONLY);
  }
  return kExtracted;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const e2e::RecordWriter record(e2e::kArchiveRecordPrefix);
  record.AddStartFacts();
  const ExitCode code = Extract(e2e::CommandTail(GetCommandLineA()));
  Sleep(e2e::NumberFromEnvironment(e2e::kArchiveRunMsVariable, kRunTimeMs));
  // The exit code that the environment names replaces that of an extraction
  // or of leaving nothing as told; no other.
  const int exit_code = code == kExtracted || code == kToldToLeaveNothing
                            ? static_cast<int>(e2e::NumberFromEnvironment(
                                  e2e::kArchiveExitCodeVariable, static_cast<DWORD>(code)))
                            : code;
  record.Add(e2e::key::kExitCode, std::to_string(exit_code));
  record.Add(e2e::key::kEnd, std::to_string(e2e::Now()));
  return exit_code;
}
