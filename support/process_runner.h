// Runs a program the way a user's shell would, but inside a job that ends
// whatever it leaves behind, watching its windows and its processor time;
// and closes the windows that other processes pop up meanwhile.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "win_util.h"
#include "window_handles.h"
#include "window_watch.h"

namespace support {

// How every program is started: minimised and not active, unlike what the
// launcher must pass on to what it starts.
constexpr int kLauncherShowWindow = SW_SHOWMINNOACTIVE;

// The program's processor time (kernel and user) as it stood at `time`,
// both in 100 ns ticks; and how often its main thread had been woken by
// then (-1: not known).
struct ProcessorSample {
  std::uint64_t time = 0;
  std::uint64_t processor_time = 0;
  std::int64_t wakeups = -1;
};

struct ProgramRun {
  bool timed_out = false;
  DWORD exit_code = 0;
  std::uint64_t exit_time = 0;
  std::uint64_t processor_time = 0;      // kernel and user, 100 ns ticks
  std::vector<ProcessorSample> samples;  // taken while it ran, oldest first
  // Its peak working set as last sampled before it ended (after the end
  // Windows may report nothing); 0 when never read.
  SIZE_T peak_working_set = 0;
  std::vector<SeenWindow> windows;
};

// How a program is run. Only the time limit must be given; the rest may be
// left out, as named below.
struct RunOptions {
  std::string arguments{};    // its command tail; empty: none
  std::string current_dir{};  // empty: this process's current folder
  // When it is ended, with whatever it left behind; 0 is refused.
  DWORD time_limit_ms = 0;
  // Signalled as soon as the program has ended, before what it left behind
  // is killed.
  HANDLE ended = nullptr;
  // Counts how often its main thread wakes (ProcessorSample::wakeups).
  bool count_wakeups = false;
  // "station\\desktop": the program runs on that desktop, where the watcher,
  // which looks at this process's desktop, sees none of its windows.
  std::wstring desktop{};
  // Runs once the process exists, suspended, before its first instruction:
  // there a test can change what the program will find, its own file for
  // instance; what it raises ends the run.
  std::function<void()> before_resume{};
  // A UTF-16 block: the program's environment in place of this process's.
  const wchar_t* environment = nullptr;
  // While this event is not signalled, the program's boxes stay unanswered.
  HANDLE hold_answers = nullptr;
  // Runs once the program has ended and `ended` is signalled, before what it
  // left behind is killed: there a test can wait for what such a process
  // does once the program has gone.
  std::function<void()> after_end{};
};

// Starts a program inside a job that kills whatever is left of it and its
// children when the run is over; watches its windows and samples its
// processor time while it runs. The path may hold what the ANSI code page
// does not. Throws std::runtime_error when the program cannot be started,
// std::invalid_argument when no time limit is given.
ProgramRun RunProgram(const std::wstring& program, const RunOptions& options);
ProgramRun RunProgram(const std::string& program, const RunOptions& options);

// A window station of its own with one desktop, made by this process: no
// user sees it, as none sees a service's. A program started there finds its
// window station without WSF_VISIBLE, and a box it shows waits for ever.
class InvisibleDesktop {
 public:
  InvisibleDesktop();
  InvisibleDesktop(const InvisibleDesktop&) = delete;
  InvisibleDesktop& operator=(const InvisibleDesktop&) = delete;
  // "station\\desktop", as STARTUPINFO.lpDesktop names it.
  const std::wstring& Name() const { return name_; }

 private:
  UniqueWindowStation station_;
  UniqueDesktop desktop_;
  std::wstring name_;
};

// Closes, from a thread of its own, every visible top-level window of
// another process whose caption names `name`, as a user closes a window that
// popped up; tells their captions when finished.
class FolderWindowCloser {
 public:
  explicit FolderWindowCloser(std::string name)
      : name_(Lower(std::move(name))), thread_([this] { Watch(); }) {}
  FolderWindowCloser(const FolderWindowCloser&) = delete;
  FolderWindowCloser& operator=(const FolderWindowCloser&) = delete;
  ~FolderWindowCloser() { Finish(); }

  std::vector<std::string> Finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return closed_;
  }

 private:
  static constexpr DWORD kPollMs = 100;

  void Watch() {
    while (!done_) {
      EnumWindows(Visit, reinterpret_cast<LPARAM>(this));
      Sleep(kPollMs);
    }
  }

  // A named callback: a lambda would not have the calling convention that
  // 32-bit Windows expects.
  static BOOL CALLBACK Visit(HWND window, LPARAM self) {
    reinterpret_cast<FolderWindowCloser*>(self)->Consider(window);
    return TRUE;
  }

  void Consider(HWND window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId() || !IsWindowVisible(window)) return;
    char caption[MAX_PATH] = {};
    GetWindowTextA(window, caption, sizeof caption);
    if (Lower(caption).find(name_) == std::string::npos) return;
    closed_.push_back(caption);
    PostMessageA(window, WM_CLOSE, 0, 0);
  }

  std::string name_;
  std::atomic<bool> done_{false};
  std::vector<std::string> closed_;
  std::thread thread_;
};

}  // namespace support
