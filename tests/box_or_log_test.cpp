// Whether anyone can see the launcher's boxes, and the event log where no one
// can, as the application object asks it once the handler is installed.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BoxOrLog.h"
#include "Forms.h"
#include "SystemLibraries.h"
#include "process_runner.h"
#include "win_util.h"
#include "window_handles.h"
#include "window_watch.h"

namespace {

// Where no user sees the window station, as under a deployment service, the
// one answer keeps every box away: the application's own, and the shell's
// through the flags it hands out. Asked once, so the answer stays when the
// station changes afterwards.
TEST(Application, WhereNoOneSeesTheWindowStationShowsNoBoxAndKeepsTheShellQuiet) {
  TBoxOrLog seen_boxes;
  TApplication seen;
  seen.Boxes = &seen_boxes;
  EXPECT_TRUE(seen.CanShowBoxes());
  EXPECT_EQ(seen.FileOperationUiFlags(), 0);

  const UniqueWindowStation station(
      CreateWindowStationW(L"tquillpak-forms-unseen", 0, GENERIC_ALL, nullptr));
  ASSERT_TRUE(station) << GetLastError();
  const HWINSTA own = GetProcessWindowStation();
  ASSERT_TRUE(SetProcessWindowStation(station.get())) << GetLastError();
  TBoxOrLog unseen_boxes;
  TApplication unseen;
  unseen.Boxes = &unseen_boxes;
  const bool can_show = unseen.CanShowBoxes();
  SetProcessWindowStation(own);
  EXPECT_FALSE(can_show);
  EXPECT_EQ(unseen.FileOperationUiFlags(), FOF_NOERRORUI);

  // Back in a visible station, a box would show and be answered here.
  support::WindowWatcher watcher(GetCurrentProcessId());
  EXPECT_EQ(unseen.ShowMessageBox(nullptr, "not to be shown", "Probe", MB_OK | MB_ICONSTOP), IDOK);
  const std::vector<support::SeenWindow> windows = watcher.Finish();
  for (const auto& window : windows) {
    EXPECT_FALSE(window.is_dialog) << "a box was shown: " << support::Describe(window);
  }
}

// ---- The one answer where Windows answers as a case asks. What the lookup
// of system functions finds stays found for the rest of the process, so each
// case runs in a child process of this program (see main), with the case's
// lookup in place before anything is looked up. The child asks its
// application the answer and both flags, shows a stop box, and reports
// "<can show> <file-operation flags> <session queries>" on the
// first line of its report, then "<type> <text>" for each event it wrote.

constexpr char kChildSwitch[] = "--forms-child";
constexpr DWORD kChildTimeLimitMs = 30000;
constexpr char kChildBoxText[] = "The disk is full";
constexpr char kChildBoxCaption[] = "Probe";

// What the session query answers in the child.
constexpr char kSessionZero[] = "session-0";
constexpr char kSessionOne[] = "session-1";
constexpr char kSessionFails[] = "session-query-fails";
constexpr char kSessionMissing[] = "session-query-missing";
// What the window-station query answers in the child.
constexpr char kStationAsItIs[] = "station-as-it-is";
constexpr char kNoStation[] = "no-station";
constexpr char kStationFlagsFail[] = "station-flags-fail";

constexpr DWORD kServicesSession = 0;
constexpr DWORD kUserSession = 1;

struct ChildCase {
  std::string session;
  std::string station;
  TSystemFunctionLookup real = nullptr;
  int session_queries = 0;
  std::string events;
};
ChildCase gChild;

BOOL WINAPI SessionAnswer(DWORD, DWORD* session) {
  ++gChild.session_queries;
  *session = gChild.session == kSessionZero ? kServicesSession : kUserSession;
  return TRUE;
}

// Fails, and leaves session 0 where the answer would go, which only a caller
// that heeds the failure does not take for one.
BOOL WINAPI FailingSessionQuery(DWORD, DWORD* session) {
  ++gChild.session_queries;
  *session = kServicesSession;
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

HWINSTA WINAPI NoWindowStation() {
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}

// Fails, and leaves flags without WSF_VISIBLE where the answer would go.
BOOL WINAPI FailingObjectInformation(HANDLE, int, PVOID information, DWORD length, LPDWORD) {
  if (information) std::memset(information, 0, length);
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL WINAPI RecordingReportEvent(HANDLE, WORD type, WORD, DWORD, PSID, WORD count, DWORD,
                                 LPCSTR* strings, LPVOID) {
  for (WORD i = 0; i < count; ++i) {
    gChild.events += std::to_string(type) + " " + strings[i] + "\n";
  }
  return TRUE;
}

FARPROC AsFarProc(void* function) { return reinterpret_cast<FARPROC>(function); }

FARPROC ChildLookup(const char* dll, const char* function) {
  if (std::strcmp(function, "ReportEventA") == 0) {
    return AsFarProc(reinterpret_cast<void*>(RecordingReportEvent));
  }
  if (std::strcmp(function, "ProcessIdToSessionId") == 0) {
    if (gChild.session == kSessionMissing) return nullptr;
    return AsFarProc(reinterpret_cast<void*>(gChild.session == kSessionFails ? FailingSessionQuery
                                                                             : SessionAnswer));
  }
  if (std::strcmp(function, "GetProcessWindowStation") == 0 && gChild.station == kNoStation) {
    return AsFarProc(reinterpret_cast<void*>(NoWindowStation));
  }
  if (std::strcmp(function, "GetUserObjectInformationA") == 0 &&
      gChild.station == kStationFlagsFail) {
    return AsFarProc(reinterpret_cast<void*>(FailingObjectInformation));
  }
  return gChild.real(dll, function);
}

int RunChild(const char* session, const char* station, const char* report) {
  gChild.session = session;
  gChild.station = station;
  gChild.real = SetSystemFunctionLookup(ChildLookup);
  TBoxOrLog boxes;
  TApplication application;
  application.Boxes = &boxes;
  const bool can_show = application.CanShowBoxes();
  const FILEOP_FLAGS flags = application.FileOperationUiFlags();
  application.ShowMessageBox(nullptr, kChildBoxText, kChildBoxCaption, MB_OK | MB_ICONSTOP);
  std::ofstream out(report);
  out << can_show << " " << flags << " " << gChild.session_queries << "\n" << gChild.events;
  return out ? 0 : 1;
}

struct ChildAnswers {
  support::ProgramRun run;
  bool can_show = false;
  unsigned file_operation_flags = 0;
  int session_queries = -1;
  std::string events;
};

ChildAnswers RunChildWith(const std::string& session, const std::string& station) {
  const support::ScopedFolder folder(
      support::JoinPath(support::TempDirectory(), "tquillpak-forms-" + session + "-" + station));
  const std::string report = support::JoinPath(folder.path(), "report.txt");
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  ChildAnswers answers;
  answers.run = support::RunProgram(self, {.arguments = std::string(kChildSwitch) + " " + session +
                                                        " " + station + " \"" + report + "\"",
                                           .current_dir = folder.path(),
                                           .time_limit_ms = kChildTimeLimitMs});
  std::ifstream in(report);
  if (!(in >> answers.can_show >> answers.file_operation_flags >> answers.session_queries)) {
    ADD_FAILURE() << "no report from the child";
    return answers;
  }
  in.ignore(1);  // the first line's end
  answers.events.assign(std::istreambuf_iterator<char>(in), {});
  return answers;
}

std::vector<support::SeenWindow> Dialogs(const support::ProgramRun& run) {
  std::vector<support::SeenWindow> dialogs;
  std::copy_if(run.windows.begin(), run.windows.end(), std::back_inserter(dialogs),
               [](const support::SeenWindow& w) { return w.is_dialog; });
  return dialogs;
}

// Session 0 hides every box even in a window station that calls itself
// visible, as WinSta0 of session 0 does to a program started there as SYSTEM.
TEST(Application, InSessionZeroShowsNoBoxKeepsTheShellQuietAndLogsTheBoxText) {
  const ChildAnswers child = RunChildWith(kSessionZero, kStationAsItIs);
  ASSERT_FALSE(child.run.timed_out) << "the child waits, for a box perhaps";
  EXPECT_EQ(child.run.exit_code, 0u);
  EXPECT_FALSE(child.can_show);
  EXPECT_EQ(child.file_operation_flags, static_cast<unsigned>(FOF_NOERRORUI));
  EXPECT_EQ(child.session_queries, 1) << "one answer, asked once";
  for (const auto& dialog : Dialogs(child.run)) {
    ADD_FAILURE() << "a box was shown: " << support::Describe(dialog);
  }
  EXPECT_EQ(child.events, std::to_string(EVENTLOG_ERROR_TYPE) + " " + kChildBoxText + "\n");
}

// Where Windows cannot tell, boxes show, as in every program before: a box
// that no one answers is found, a box never shown is not.
TEST(Application, WhereWindowsCannotTellTheSessionOrTheStationShowsTheBox) {
  static constexpr struct {
    const char* session;
    const char* station;
    int session_queries;
  } kCases[] = {
      {kSessionFails, kStationAsItIs, 1},
      {kSessionMissing, kStationAsItIs, 0},
      {kSessionOne, kNoStation, 1},
      {kSessionOne, kStationFlagsFail, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.session) + ", " + c.station);
    const ChildAnswers child = RunChildWith(c.session, c.station);
    ASSERT_FALSE(child.run.timed_out) << "nothing answered the box";
    EXPECT_EQ(child.run.exit_code, 0u);
    EXPECT_TRUE(child.can_show);
    EXPECT_EQ(child.file_operation_flags, 0u);
    EXPECT_EQ(child.session_queries, c.session_queries);
    const std::vector<support::SeenWindow> dialogs = Dialogs(child.run);
    ASSERT_EQ(dialogs.size(), 1u) << "the box was not shown";
    EXPECT_TRUE(dialogs[0].answered);
    EXPECT_EQ(dialogs[0].text, kChildBoxText);
    EXPECT_EQ(dialogs[0].caption, kChildBoxCaption);
    EXPECT_EQ(dialogs[0].icon, support::DialogIcon::kStop) << dialogs[0].icon_detail;
    EXPECT_EQ(child.events, "") << "logged although the box was shown";
  }
}

TEST(BoxEventType, FollowsTheIconAloneWhateverElseTheFlagsHold) {
  static constexpr struct {
    UINT flags;
    WORD type;
  } kCases[] = {
      {MB_ICONSTOP, EVENTLOG_ERROR_TYPE},
      {MB_OKCANCEL | MB_ICONERROR, EVENTLOG_ERROR_TYPE},
      {MB_ICONHAND | MB_TOPMOST | MB_SETFOREGROUND, EVENTLOG_ERROR_TYPE},
      {MB_ICONWARNING, EVENTLOG_WARNING_TYPE},
      {MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2 | MB_SYSTEMMODAL, EVENTLOG_WARNING_TYPE},
      {MB_ICONINFORMATION, EVENTLOG_INFORMATION_TYPE},
      {MB_RETRYCANCEL | MB_ICONASTERISK | MB_TASKMODAL, EVENTLOG_INFORMATION_TYPE},
      {MB_YESNOCANCEL | MB_ICONQUESTION, EVENTLOG_INFORMATION_TYPE},
      {MB_OK, EVENTLOG_INFORMATION_TYPE},
      {MB_ABORTRETRYIGNORE | MB_TOPMOST | MB_RIGHT, EVENTLOG_INFORMATION_TYPE},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(BoxEventType(c.flags), c.type) << "flags 0x" << std::hex << c.flags;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], kChildSwitch) == 0) {
    return RunChild(argv[2], argv[3], argv[4]);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
