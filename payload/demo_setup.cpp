// The setup program that the demo payload carries. It installs nothing: it
// appends to a log where it ran from and what it was started with, so that
// whoever started the launcher can see that the launcher ran it, and ends.
#include <windows.h>

#include <string>

namespace {

// Names the log file; the demo sets it, the launcher and the payload pass it
// on. Without it the log goes to the user's temporary folder.
constexpr char kLogVariable[] = "TQUILLPAK_DEMO_LOG";
constexpr char kDefaultLogName[] = "VarnSetup-demo.log";
constexpr char kModuleKey[] = "setup: ran from ";
constexpr char kTailKey[] = "setup: command line tail [";
constexpr char kTailEnd[] = "]";
constexpr char kLineEnd[] = "\r\n";

enum ExitCode : int { kRecorded = 0, kNotRecorded = 1 };

// Closes the log on every path.
class TFileHandle {
 public:
  explicit TFileHandle(HANDLE handle) : FHandle(handle) {}
  ~TFileHandle() {
    if (Valid()) CloseHandle(FHandle);
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  bool Valid() const { return FHandle != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return FHandle; }

 private:
  HANDLE FHandle;
};

std::string EnvironmentValue(const char* name) {
  const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
  if (size == 0) return {};
  std::string value(size, '\0');
  const DWORD length = GetEnvironmentVariableA(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

std::string LogPath() {
  std::string path = EnvironmentValue(kLogVariable);
  if (!path.empty()) return path;
  char folder[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof folder, folder);
  if (length == 0 || length >= sizeof folder) return {};
  return std::string(folder, length) + kDefaultLogName;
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

// The command line after the program name, which may be quoted.
std::string CommandTail() {
  const char* p = GetCommandLineA();
  if (*p == '"') {
    ++p;
    while (*p != '\0' && *p != '"') ++p;
    if (*p == '"') ++p;
  } else {
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const std::string path = LogPath();
  if (path.empty()) return kNotRecorded;
  // Opened for appending so that the payload's lines before these stay.
  const TFileHandle log(CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log.Valid()) return kNotRecorded;
  const std::string lines =
      kModuleKey + ModulePath() + kLineEnd + kTailKey + CommandTail() + kTailEnd + kLineEnd;
  DWORD written = 0;
  const bool ok =
      WriteFile(log.Get(), lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr) &&
      written == lines.size();
  return ok ? kRecorded : kNotRecorded;
}
