// The program's entry when Windows cannot give the application what it
// needs: the process still ends with exit code 0, and says why where it can.
// Each case runs the entry in a child process of this program, with a
// lookup of system functions that fails as the case asks, put in place
// before any static initialiser of the program runs.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "SystemLibraries.h"
#include "process_runner.h"
#include "win_util.h"

// The launcher's own entry, linked into this program.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show);

namespace {

constexpr char kChildSwitch[] = "--entry-child";
constexpr char kNoUser32[] = "no-user32";
constexpr char kNoWindow[] = "no-window";
constexpr char kUser32[] = "user32.dll";
constexpr char kCreateWindow[] = "CreateWindowExA";
constexpr char kReportEvent[] = "ReportEventA";
constexpr DWORD kChildTimeLimitMs = 30000;
// What abort() ends a process with.
constexpr DWORD kAbortExitCode = 3;

struct ChildFault {
  char name[32] = {};
  char eventFile[MAX_PATH] = {};
  TSystemFunctionLookup real = nullptr;
};
ChildFault gFault;

// Writes each event as "<type> <text>" to the case's file, in place of the
// event log, which the case cannot read back.
BOOL WINAPI RecordingReportEvent(HANDLE, WORD type, WORD, DWORD, PSID, WORD count, DWORD,
                                 LPCSTR* strings, LPVOID) {
  std::ofstream out(gFault.eventFile, std::ios::app);
  for (WORD i = 0; i < count; ++i) out << type << " " << strings[i] << "\n";
  return TRUE;
}

HWND WINAPI FailingCreateWindow(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU,
                                HINSTANCE, LPVOID) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

FARPROC AsFarProc(void* function) { return reinterpret_cast<FARPROC>(function); }

FARPROC FaultyLookup(const char* dll, const char* function) {
  if (std::strcmp(function, kReportEvent) == 0) {
    return AsFarProc(reinterpret_cast<void*>(RecordingReportEvent));
  }
  if (std::strcmp(gFault.name, kNoUser32) == 0 && std::strcmp(dll, kUser32) == 0) return nullptr;
  if (std::strcmp(gFault.name, kNoWindow) == 0 && std::strcmp(function, kCreateWindow) == 0) {
    return AsFarProc(reinterpret_cast<void*>(FailingCreateWindow));
  }
  return gFault.real(dll, function);
}

// Runs first among the static initialisers: in a child, the fault is in
// place before any other code of the program could ask for a function.
struct InstallFaultInChild {
  InstallFaultInChild() {
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    char switchText[sizeof kChildSwitch] = {};
    if (arguments && count == 4) {
      WideCharToMultiByte(CP_ACP, 0, arguments[1], -1, switchText, sizeof switchText, nullptr,
                          nullptr);
    }
    if (std::strcmp(switchText, kChildSwitch) == 0) {
      WideCharToMultiByte(CP_ACP, 0, arguments[2], -1, gFault.name, sizeof gFault.name, nullptr,
                          nullptr);
      WideCharToMultiByte(CP_ACP, 0, arguments[3], -1, gFault.eventFile, sizeof gFault.eventFile,
                          nullptr, nullptr);
      gFault.real = SetSystemFunctionLookup(FaultyLookup);
    }
    LocalFree(arguments);
  }
};
__attribute__((init_priority(101))) InstallFaultInChild gInstallFaultInChild;

struct ChildRun {
  support::ProgramRun run;
  std::string events;
};

ChildRun RunEntryWith(const char* fault) {
  const support::ScopedFolder folder(
      support::JoinPath(support::TempDirectory(), std::string("tquillpak-entry-") + fault));
  const std::string events = support::JoinPath(folder.path(), "events.txt");
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  ChildRun child;
  child.run =
      support::RunProgram(self, std::string(kChildSwitch) + " " + fault + " \"" + events + "\"",
                          folder.path(), kChildTimeLimitMs);
  std::ifstream in(events);
  child.events.assign(std::istreambuf_iterator<char>(in), {});
  return child;
}

void ExpectEndedWithZero(const support::ProgramRun& run) {
  ASSERT_FALSE(run.timed_out) << "the entry did not end";
  EXPECT_NE(run.exit_code, kAbortExitCode) << "the entry aborted";
  EXPECT_EQ(run.exit_code, 0u);
}

TEST(Entry, WithoutUser32EndsWithZeroAndLogsWhyAsAnError) {
  const ChildRun child = RunEntryWith(kNoUser32);
  ExpectEndedWithZero(child.run);
  // No box can be had without user32: the text goes to the event log.
  const std::string expected = std::to_string(EVENTLOG_ERROR_TYPE) + " Cannot load user32.dll";
  EXPECT_EQ(child.events.compare(0, expected.size(), expected), 0) << child.events;
  EXPECT_EQ(std::count(child.events.begin(), child.events.end(), '\n'), 1) << child.events;
}

TEST(Entry, WithoutItsWindowEndsWithZeroAfterTheStopBox) {
  const ChildRun child = RunEntryWith(kNoWindow);
  ExpectEndedWithZero(child.run);
  const auto box = std::find_if(child.run.windows.begin(), child.run.windows.end(),
                                [](const support::SeenWindow& w) { return w.answered; });
  ASSERT_NE(box, child.run.windows.end()) << "no box";
  EXPECT_EQ(box->text, "Cannot create the application's window.");
  EXPECT_EQ(box->icon, support::DialogIcon::kStop) << box->icon_detail;
  EXPECT_EQ(child.events, "") << "logged although the box could be shown";
}

}  // namespace

int main(int argc, char** argv) {
  if (gFault.real) return WinMain(GetModuleHandleA(nullptr), nullptr, GetCommandLineA(), SW_SHOW);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
