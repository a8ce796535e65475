#include "process_runner.h"

#include <psapi.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace support {

namespace {

// What a program still running at its time limit is ended with.
constexpr UINT kKilledExitCode = 0xDEAD;

std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Counts how often a process's main thread has been switched to: a thread
// blocked in one wait is not, one that looks again after every Sleep is,
// each time, while the processor time of either rounds to about nothing.
// Windows keeps the count in its process table. Wine leaves it at zero,
// but its threads are Linux threads, whose counts Linux keeps under /proc
// (Z:\proc), the main thread's under the process's own number.
class MainThreadWakeups {
 public:
  // `program`: the path the process was started from, which its Linux
  // command line holds under Wine.
  MainThreadWakeups(DWORD process_id, DWORD thread_id, std::string program)
      : process_id_(process_id), thread_id_(thread_id), program_(Lower(std::move(program))) {}

  std::int64_t Read() { return UnderWine() ? ReadLinux() : ReadWindows(); }

 private:
  static constexpr char kProcFolder[] = "Z:\\proc";

  std::int64_t ReadWindows() const {
    ULONG size = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const NTSTATUS status = NtQuerySystemInformation(SystemProcessInformation, buffer.data(),
                                                       static_cast<ULONG>(buffer.size()), &size);
      if (status == 0) break;
      if (size <= buffer.size()) return -1;
      buffer.resize(size * 2);
    }
    for (std::size_t at = 0;;) {
      const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(&buffer[at]);
      if (reinterpret_cast<ULONG_PTR>(process->UniqueProcessId) == process_id_) {
        // The threads follow the process's record; the count of context
        // switches is the field that the headers call Reserved3.
        const auto* threads = reinterpret_cast<const SYSTEM_THREAD_INFORMATION*>(process + 1);
        for (ULONG i = 0; i < process->NumberOfThreads; ++i) {
          if (reinterpret_cast<ULONG_PTR>(threads[i].ClientId.UniqueThread) == thread_id_) {
            return threads[i].Reserved3;
          }
        }
        return -1;
      }
      if (process->NextEntryOffset == 0) return -1;
      at += process->NextEntryOffset;
    }
  }

  // The Linux process whose command line names the program.
  std::string FindLinuxProcess() const {
    WIN32_FIND_DATAA found;
    const UniqueFindHandle search(FindFirstFileA(JoinPath(kProcFolder, "*").c_str(), &found));
    if (!search) return std::string();
    std::string match;
    do {
      const std::string name = found.cFileName;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string command =
          ReadWhatCanBeRead(JoinPath(JoinPath(kProcFolder, name), "cmdline"));
      if (Lower(command).find(program_) != std::string::npos) match = name;
    } while (match.empty() && FindNextFileA(search.get(), &found));
    return match;
  }

  std::int64_t ReadLinux() {
    if (linux_pid_.empty()) linux_pid_ = FindLinuxProcess();
    if (linux_pid_.empty()) return -1;
    const std::string status = ReadWhatCanBeRead(JoinPath(
        JoinPath(JoinPath(JoinPath(kProcFolder, linux_pid_), "task"), linux_pid_), "status"));
    std::int64_t total = 0;
    int fields = 0;
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
      for (const char* field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.compare(0, std::strlen(field), field) == 0) {
          total += std::stoll(line.substr(std::strlen(field)));
          ++fields;
        }
      }
    }
    return fields == 2 ? total : -1;
  }

  DWORD process_id_;
  DWORD thread_id_;
  std::string program_;
  std::string linux_pid_;
};

// How often the driver reads the program's processor time while it runs.
constexpr DWORD kSampleIntervalMs = 20;

// The peak working set so far, never less than `known`.
SIZE_T PeakWorkingSet(HANDLE process, SIZE_T known) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(process, &counters, sizeof counters)) return known;
  return counters.PeakWorkingSetSize > known ? counters.PeakWorkingSetSize : known;
}

ProcessorSample Sample(HANDLE process, MainThreadWakeups* wakeups) {
  ProcessorSample sample;
  if (wakeups != nullptr) sample.wakeups = wakeups->Read();
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    sample.processor_time = Ticks(kernel) + Ticks(user);
  }
  sample.time = Now();
  return sample;
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const RunOptions& options) {
  return RunProgram(Widen(program), options);
}

ProgramRun RunProgram(const std::wstring& program, const RunOptions& options) {
  if (options.time_limit_ms == 0) {
    throw std::invalid_argument("no time limit for " + Narrow(program));
  }
  UniqueHandle job(CreateJobObjectA(nullptr, nullptr));
  if (!job) throw std::runtime_error("no job object: " + LastErrorText());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring command_line = L"\"" + program + L"\"";
  if (!options.arguments.empty()) command_line += L" " + Widen(options.arguments);
  const std::wstring folder = Widen(options.current_dir);
  std::wstring desktop_name = options.desktop;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = kLauncherShowWindow;
  if (!desktop_name.empty()) startup.lpDesktop = desktop_name.data();
  PROCESS_INFORMATION process{};
  const auto start = [&] {
    return CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                          CREATE_SUSPENDED | (options.environment ? CREATE_UNICODE_ENVIRONMENT : 0),
                          const_cast<wchar_t*>(options.environment),
                          folder.empty() ? nullptr : folder.c_str(), &startup, &process);
  };
  bool started_it = start();
  // Wine's answer when the program ended before it had finished starting,
  // which it now and then does under load: no verdict on the program.
  if (!started_it && GetLastError() == ERROR_INTERNAL_ERROR && UnderWine()) {
    std::printf("%s%s, which Wine ended before it had started\n", kStartedAgain,
                Narrow(program).c_str());
    started_it = start();
  }
  if (!started_it) {
    throw std::runtime_error("cannot start " + Narrow(program) + ": " + LastErrorText());
  }
  UniqueHandle process_handle(process.hProcess);
  UniqueHandle thread_handle(process.hThread);
  AssignProcessToJobObject(job.get(), process_handle.get());

  ProgramRun run;
  WindowWatcher watcher(process.dwProcessId, options.hold_answers);
  std::unique_ptr<MainThreadWakeups> wakeups;
  if (options.count_wakeups) {
    wakeups = std::make_unique<MainThreadWakeups>(process.dwProcessId, process.dwThreadId,
                                                  Narrow(program));
  }
  if (options.before_resume) options.before_resume();
  const DWORD started = GetTickCount();
  ResumeThread(thread_handle.get());
  while (WaitForSingleObject(process_handle.get(), kSampleIntervalMs) == WAIT_TIMEOUT) {
    run.samples.push_back(Sample(process_handle.get(), wakeups.get()));
    run.peak_working_set = PeakWorkingSet(process_handle.get(), run.peak_working_set);
    if (GetTickCount() - started >= options.time_limit_ms) {
      run.timed_out = true;
      TerminateJobObject(job.get(), kKilledExitCode);
      WaitForSingleObject(process_handle.get(), INFINITE);
      break;
    }
  }
  if (options.ended != nullptr) SetEvent(options.ended);
  GetExitCodeProcess(process_handle.get(), &run.exit_code);
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(process_handle.get(), &created, &exited, &kernel, &user)) {
    run.exit_time = Ticks(exited);
    run.processor_time = Ticks(kernel) + Ticks(user);
  }
  run.windows = watcher.Finish();
  if (options.after_end) options.after_end();
  return run;
}

InvisibleDesktop::InvisibleDesktop() {
  const std::wstring station_name = L"tquillpak-unseen-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring desktop_name = L"unattended";
  station_.reset(CreateWindowStationW(station_name.c_str(), 0, GENERIC_ALL, nullptr));
  if (!station_) throw std::runtime_error("cannot create a window station: " + LastErrorText());
  // A desktop is made in the calling process's window station.
  const HWINSTA own = GetProcessWindowStation();
  if (!SetProcessWindowStation(station_.get())) {
    throw std::runtime_error("cannot enter the window station: " + LastErrorText());
  }
  desktop_.reset(CreateDesktopW(desktop_name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr));
  const std::string error = desktop_ ? std::string() : LastErrorText();
  SetProcessWindowStation(own);
  if (!desktop_) throw std::runtime_error("cannot create a desktop: " + error);
  name_ = station_name + L"\\" + desktop_name;
}

}  // namespace support
