// The setup program that the demo payload carries. It installs nothing: it
// appends to a log where it ran from and what it was started with, so that
// whoever started the launcher can see that the launcher ran it, and ends.
#include <windows.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "WinHandles.h"
#include "demo_log.h"
#include "win_util.h"

namespace {

namespace demo_log = support::demo_log;

// Without the log variable the log goes to the user's temporary folder.
constexpr char kDefaultLogName[] = "VarnSetup-demo.log";

enum ExitCode : int { kRecorded = 0, kNotRecorded = 1 };

std::string LogPath() {
  const std::string path = support::EnvironmentVariable(demo_log::kVariable);
  if (!path.empty()) return path;
  return support::JoinPath(support::TempDirectory(), kDefaultLogName);
}

std::string ModulePath() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// What reached it of the environment, so that what the launcher passes on
// can be seen.
bool WriteEnvironment(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  char* const block = GetEnvironmentStringsA();
  for (const char* entry = block; entry != nullptr && *entry != '\0';
       entry += std::strlen(entry) + 1) {
    out << entry << demo_log::kLineEnd;
  }
  if (block != nullptr) FreeEnvironmentStringsA(block);
  return static_cast<bool>(out);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  std::string path;
  try {
    path = LogPath();
  } catch (const std::exception&) {
    return kNotRecorded;  // no temporary folder
  }
  // Opened for appending so that the payload's lines before these stay.
  const UniqueHandle file(CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return kNotRecorded;
  const std::string lines = demo_log::kSetupRanFrom + ModulePath() + demo_log::kLineEnd +
                            demo_log::kSetupTail + support::CommandTail(GetCommandLineA()) +
                            demo_log::kSetupTailEnd + demo_log::kLineEnd;
  DWORD written = 0;
  const bool ok =
      WriteFile(file.get(), lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr) &&
      written == lines.size();
  return ok && WriteEnvironment(path + demo_log::kSetupEnvironmentSuffix) ? kRecorded
                                                                          : kNotRecorded;
}
