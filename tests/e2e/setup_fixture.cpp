// Stands in for the unpacked setup program: records how it was started and
// runs long enough that a caller which does not wait for it is caught.
#include <windows.h>

#include <fstream>
#include <string>

#include "record.h"

namespace {

constexpr DWORD kRunTimeMs = 1000;
// A holder whose driver went away without releasing it gives up after this
// long, so that it cannot hold the file for ever.
constexpr DWORD kAbandonedHoldMs = 60000;
constexpr char kHelperFileName[] = "setup-helper.exe";

// Started again by itself with kHoldSwitch, it keeps the file handle it
// inherited open until the named event is signalled.
int Hold(const std::string& event_name) {
  const UniqueHandle release(OpenEventA(SYNCHRONIZE, FALSE, event_name.c_str()));
  if (!release) return 1;
  WaitForSingleObject(release.get(), kAbandonedHoldMs);
  return 0;
}

// Owns the mutex `name` when it ends, never having released it: Windows
// then counts it abandoned. 0 once owned.
int TakeMutex(const std::string& name) {
  const HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
  return mutex != nullptr && WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0 ? 0 : 1;
}

std::string OwnPath() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}

// Leaves a process behind, this program's file at `path` (a copy of it, or
// itself), that holds the file `held` open, sharing reading only, until
// `event_name` is signalled. The handle is opened here and inherited, so the
// file is held before this program ends and its caller goes on.
void StartHolder(const std::string& event_name, const std::string& path, const std::string& held) {
  if (path.empty() || held.empty()) return;
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const UniqueHandle file(CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherited,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  std::string command = "\"" + path + "\" " + e2e::kHoldSwitch + " " + event_name;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessA(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                     &startup, &process)) {
    const UniqueHandle thread(process.hThread);
    const UniqueHandle holder(process.hProcess);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const std::string tail = e2e::CommandTail(GetCommandLineA());
  const std::string hold = std::string(e2e::kHoldSwitch) + " ";
  if (tail.compare(0, hold.size(), hold) == 0) return Hold(tail.substr(hold.size()));
  const std::string take = std::string(e2e::kTakeMutexSwitch) + " ";
  if (tail.compare(0, take.size(), take) == 0) return TakeMutex(tail.substr(take.size()));

  const e2e::RecordWriter record(e2e::kSetupRecordPrefix);
  record.AddStartFacts();
  Sleep(e2e::NumberFromEnvironment(e2e::kSetupRunMsVariable, kRunTimeMs));
  const std::string event_name = e2e::EnvironmentVariable(e2e::kSetupHoldEventVariable);
  if (!event_name.empty()) {
    if (GetEnvironmentVariableA(e2e::kSetupHoldTempFileVariable, nullptr, 0) != 0) {
      // As setup programs do: a helper of theirs, copied to TEMP, outlives
      // them, holding a file there.
      const std::string temp = e2e::EnvironmentVariable("TEMP");
      const std::string held = e2e::JoinPath(temp, e2e::kHeldFileName);
      const std::string helper = e2e::JoinPath(temp, kHelperFileName);
      std::ofstream(held) << "left by the setup\n";
      record.Add(e2e::key::kHeldFile, held);
      if (CopyFileA(OwnPath().c_str(), helper.c_str(), FALSE))
        StartHolder(event_name, helper, held);
    } else {
      StartHolder(event_name, OwnPath(), OwnPath());
    }
  }
  if (GetEnvironmentVariableA(e2e::kSetupBroadcastVariable, nullptr, 0) != 0) {
    static constexpr char kEnvironment[] = "Environment";
    SendMessageA(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(kEnvironment));
    record.Add(e2e::key::kBroadcast, e2e::kBroadcastReturned);
  }
  record.Add(e2e::key::kEnd, std::to_string(e2e::Now()));
  return 0;
}
