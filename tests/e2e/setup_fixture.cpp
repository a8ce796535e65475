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
constexpr char kOutlivingHelperFileName[] = "outliving-helper.exe";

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

// Started again by itself with kOutliveSwitch: waits until the launcher
// has ended, then looks at the TEMP it was given and writes a file there, as
// a program that a setup leaves running (its window, an updater) does.
int Outlive(const std::string& event_name) {
  const e2e::RecordWriter record(e2e::kHelperRecordPrefix);
  const UniqueHandle launcher_ended(OpenEventA(SYNCHRONIZE, FALSE, event_name.c_str()));
  if (!launcher_ended ||
      WaitForSingleObject(launcher_ended.get(), kAbandonedHoldMs) != WAIT_OBJECT_0) {
    return 1;
  }
  const std::string temp = e2e::EnvironmentVariable("TEMP");
  const DWORD attributes = GetFileAttributesA(temp.c_str());
  const bool found =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  record.Add(e2e::key::kTempFound, found ? e2e::kFound : e2e::kGone);
  const std::string written = e2e::JoinPath(temp, e2e::kHelperFileName);
  std::ofstream out(written);
  out << "written by the setup's helper\n";
  out.close();
  record.Add(e2e::key::kHelperWrote, out ? written : std::string());
  record.Add(e2e::key::kEnd, std::to_string(e2e::Now()));
  return 0;
}

// Leaves a copy of this program running, from the record folder and with
// that as its current folder, so that nothing of the setup's folder is held
// but what the helper does there once the launcher has ended.
void StartOutlivingHelper(const std::string& event_name) {
  const std::string folder = e2e::EnvironmentVariable(e2e::kRecordDirVariable);
  const std::string helper = e2e::JoinPath(folder, kOutlivingHelperFileName);
  if (folder.empty() || !CopyFileA(OwnPath().c_str(), helper.c_str(), FALSE)) return;
  std::string command = "\"" + helper + "\" " + e2e::kOutliveSwitch + " " + event_name;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessA(helper.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     folder.c_str(), &startup, &process)) {
    const UniqueHandle thread(process.hThread);
    const UniqueHandle started(process.hProcess);
  }
}

// Writes a new copy of a file into TEMP and records its move onto the file
// it replaces, for when Windows next starts.
void RecordMoveAtRestart(const e2e::RecordWriter& record) {
  const std::string replacement =
      e2e::JoinPath(e2e::EnvironmentVariable("TEMP"), e2e::kReplacementFileName);
  const std::string replaced =
      e2e::JoinPath(e2e::EnvironmentVariable(e2e::kRecordDirVariable), e2e::kReplacedFileName);
  std::ofstream(replacement) << "the new copy\n";
  std::ofstream(replaced) << "the copy in use\n";
  const bool recorded =
      MoveFileExA(replacement.c_str(), replaced.c_str(),
                  MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING) != FALSE;
  record.Add(e2e::key::kMoveRecorded, recorded ? replacement : std::string());
}

// Starts a copy of this program, from the record folder and with that as
// its current folder, asking to leave the job it runs in; what runs outside
// the job is not waited for, so it holds nothing of the setup's.
void BreakAway(const e2e::RecordWriter& record) {
  const std::string folder = e2e::EnvironmentVariable(e2e::kRecordDirVariable);
  const std::string helper = e2e::JoinPath(folder, kHelperFileName);
  if (folder.empty() || !CopyFileA(OwnPath().c_str(), helper.c_str(), FALSE)) {
    record.Add(e2e::key::kBrokeAway, std::to_string(GetLastError()));
    return;
  }
  std::string command = "\"" + helper + "\" " + e2e::kDoNothingSwitch;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(helper.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_BREAKAWAY_FROM_JOB, nullptr, folder.c_str(), &startup, &process)) {
    record.Add(e2e::key::kBrokeAway, std::to_string(GetLastError()));
    return;
  }
  const UniqueHandle thread(process.hThread);
  const UniqueHandle started(process.hProcess);
  record.Add(e2e::key::kBrokeAway, e2e::kStarted);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const std::string tail = e2e::CommandTail(GetCommandLineA());
  const std::string hold = std::string(e2e::kHoldSwitch) + " ";
  if (tail.compare(0, hold.size(), hold) == 0) return Hold(tail.substr(hold.size()));
  const std::string take = std::string(e2e::kTakeMutexSwitch) + " ";
  if (tail.compare(0, take.size(), take) == 0) return TakeMutex(tail.substr(take.size()));
  const std::string outlive = std::string(e2e::kOutliveSwitch) + " ";
  if (tail.compare(0, outlive.size(), outlive) == 0) return Outlive(tail.substr(outlive.size()));
  if (tail == e2e::kDoNothingSwitch) return 0;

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
    } else if (GetEnvironmentVariableA(e2e::kSetupOutlivingHelperVariable, nullptr, 0) != 0) {
      record.Add(e2e::key::kTempSecurity, e2e::SecurityText(e2e::EnvironmentVariable("TEMP")));
      StartOutlivingHelper(event_name);
    } else {
      StartHolder(event_name, OwnPath(), OwnPath());
    }
  }
  if (GetEnvironmentVariableA(e2e::kSetupMoveAtRestartVariable, nullptr, 0) != 0) {
    RecordMoveAtRestart(record);
  }
  if (GetEnvironmentVariableA(e2e::kSetupBreakAwayVariable, nullptr, 0) != 0) BreakAway(record);
  if (GetEnvironmentVariableA(e2e::kSetupBroadcastVariable, nullptr, 0) != 0) {
    static constexpr char kEnvironment[] = "Environment";
    SendMessageA(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(kEnvironment));
    record.Add(e2e::key::kBroadcast, e2e::kBroadcastReturned);
  }
  record.Add(e2e::key::kEnd, std::to_string(e2e::Now()));
  return 0;
}
