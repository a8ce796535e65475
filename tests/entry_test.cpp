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
#include <stdexcept>
#include <string>

#include "SystemLibraries.h"
#include "WinHandles.h"
#include "e2e_paths.h"
#include "installed_product.h"
#include "process_runner.h"
#include "win_util.h"

// The launcher's own entry, linked into this program.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show);

namespace {

constexpr char kChildSwitch[] = "--entry-child";
constexpr char kNoUser32[] = "no-user32";
constexpr char kNoWindow[] = "no-window";
// The whole install, every system function asked for written down.
constexpr char kWholeSequence[] = "whole-sequence";
// The whole install, where Windows cannot build the security of the
// archive's folder.
constexpr char kNoFolderSecurity[] = "no-folder-security";
constexpr char kFolderSecurity[] = "ConvertStringSecurityDescriptorToSecurityDescriptorW";
// Each function asked for is written to the case's file after this.
constexpr char kAskedFor[] = "asked ";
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

BOOL WINAPI FailingFolderSecurity(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}

FARPROC FaultyLookup(const char* dll, const char* function) {
  if (std::strcmp(gFault.name, kWholeSequence) == 0) {
    std::ofstream(gFault.eventFile, std::ios::app) << kAskedFor << function << "\n";
  }
  if (std::strcmp(gFault.name, kNoFolderSecurity) == 0 &&
      std::strcmp(function, kFolderSecurity) == 0) {
    return AsFarProc(reinterpret_cast<void*>(FailingFolderSecurity));
  }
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
  child.run = support::RunProgram(
      self, {.arguments = std::string(kChildSwitch) + " " + fault + " \"" + events + "\"",
             .current_dir = folder.path(),
             .time_limit_ms = kChildTimeLimitMs});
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

// ---------------------------------------------------------------- install

constexpr char kRequiredVersion[] = "5.0.388";
constexpr char kSetupFileName[] = "VarnSetup.exe";
constexpr char kArchiveFileName[] = "varnholt.exe";
constexpr char kHomeFolderName[] = "TQuillpak";

// The product recorded as installed, in the registry's 32-bit view where the
// launcher reads it, and the archive stand-in beside this program, both until
// the install goes. Under Wine, which makes up the owner of every folder, no
// home of an earlier launcher's, which the launcher would refuse.
class Install {
 public:
  Install() {
    if (support::UnderWine()) {
      support::RemovePath(support::JoinPath(support::WindowsDirectory(), kHomeFolderName));
    }
    support::SetVersion(KEY_WOW64_32KEY, kRequiredVersion);
    if (!CopyFileA(support::ToWindowsPath(e2e::kArchiveFixturePath).c_str(),
                   archive_.path().c_str(), FALSE)) {
      throw std::runtime_error("cannot put the archive beside " + archive_.path());
    }
  }
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

 private:
  static std::string Beside(const char* name) {
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    const std::string path(self, length);
    return support::JoinPath(path.substr(0, path.find_last_of('\\')), name);
  }
  const support::InstalledProductGuard product_;
  support::ScopedFile archive_{Beside(kArchiveFileName)};
  support::ScopedFile setup_{support::JoinPath(support::WindowsDirectory(), kSetupFileName)};
};

TEST(Entry, TheWholeInstallAsksForNoShellExecution) {
  const Install install;
  const ChildRun child = RunEntryWith(kWholeSequence);
  ExpectEndedWithZero(child.run);
  // The removal of the setup program is the shell's: so the record is seen to
  // hold what the shell is asked for.
  EXPECT_NE(child.events.find(std::string(kAskedFor) + "SHFileOperationA\n"), std::string::npos)
      << child.events;
  EXPECT_EQ(child.events.find("ShellExecute"), std::string::npos) << child.events;
  EXPECT_FALSE(support::FileExists(support::JoinPath(support::WindowsDirectory(), kSetupFileName)))
      << "the install did not run to its end";
}

// The security of the folders that only administrators may change cannot be
// built: the launcher's home is the first of them.
TEST(Entry, WhereItsFoldersCannotBeMadeSaysSoInItsStopBoxAndRunsNothing) {
  const Install install;
  const ChildRun child = RunEntryWith(kNoFolderSecurity);
  ExpectEndedWithZero(child.run);
  const auto box = std::find_if(child.run.windows.begin(), child.run.windows.end(),
                                [](const support::SeenWindow& w) { return w.answered; });
  ASSERT_NE(box, child.run.windows.end()) << "no box";
  const std::string kPrefix = "TQuillpak cannot make its folder " +
                              support::JoinPath(support::WindowsDirectory(), kHomeFolderName) +
                              ": ";
  EXPECT_EQ(box->text.rfind(kPrefix, 0), 0u) << box->text;
  EXPECT_GT(box->text.size(), kPrefix.size()) << "no reason given";
  EXPECT_EQ(box->icon, support::DialogIcon::kStop) << box->icon_detail;
  EXPECT_FALSE(support::FileExists(support::JoinPath(support::WindowsDirectory(), kSetupFileName)))
      << "the archive ran";
}

}  // namespace

int main(int argc, char** argv) {
  if (gFault.real) return WinMain(GetModuleHandleA(nullptr), nullptr, GetCommandLineA(), SW_SHOW);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
