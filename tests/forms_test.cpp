// The application object and hidden forms.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Forms.h"
#include "SystemLibraries.h"
#include "WinHandles.h"
#include "process_runner.h"
#include "win_util.h"
#include "window_watch.h"

namespace {

constexpr TFormProperties kProperties = {
    10,
    20,
    300,
    200,
    "Probe",
    COLOR_BTNFACE,
    DEFAULT_CHARSET,
    COLOR_WINDOWTEXT,
    -11,
    "MS Sans Serif",
    false,
    96,
    13,
};

class TProbeForm : public TForm {
 public:
  explicit TProbeForm(TComponent* owner) : TForm(owner, kProperties) {}
};

HWND gThrowingFormWindow = nullptr;

class TThrowingForm : public TForm {
 public:
  explicit TThrowingForm(TComponent* owner) : TForm(owner, kProperties) {
    gThrowingFormWindow = Handle();
    throw Exception("constructor failed");
  }
};

// A form whose construction fails the way the standard library fails.
template <class E>
class TFailingForm : public TForm {
 public:
  explicit TFailingForm(TComponent* owner) : TForm(owner, kProperties) { throw E(); }
};

class ERuntime : public std::runtime_error {
 public:
  ERuntime() : std::runtime_error("disk full") {}
};

class ELength : public std::length_error {
 public:
  ELength() : std::length_error("basic_string::_M_create") {}
};

TEST(Form, WindowIsCreatedHiddenOnFirstUseWithItsStoredBounds) {
  Application->Initialize();
  TProbeForm form(nullptr);
  EXPECT_FALSE(form.HandleAllocated());
  const HWND window = form.Handle();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(form.Handle(), window);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(GetWindow(window, GW_OWNER), Application->Handle());
  char caption[32] = {};
  GetWindowTextA(window, caption, sizeof(caption));
  EXPECT_STREQ(caption, "Probe");
  RECT bounds{};
  GetWindowRect(window, &bounds);
  EXPECT_EQ(bounds.right - bounds.left, 300);
  EXPECT_EQ(bounds.bottom - bounds.top, 200);
}

TEST(Application, HasNoWindowUntilItIsInitialisedAndThenOneHiddenWindow) {
  // Made before the program's entry, it must not have asked Windows for
  // anything yet: what fails there cannot be handled.
  EXPECT_EQ(Application->Handle(), nullptr);
  Application->Initialize();
  const HWND window = Application->Handle();
  ASSERT_NE(window, nullptr);
  Application->Initialize();
  EXPECT_EQ(Application->Handle(), window) << "a second window";
  // The class's procedure is the system's own, which a callback from inside
  // user32 may call without anything of the program's in between.
  EXPECT_EQ(GetClassLongPtrA(window, GCLP_WNDPROC),
            reinterpret_cast<ULONG_PTR>(
                GetProcAddress(GetModuleHandleA("user32.dll"), "DefWindowProcA")));
}

TEST(Application, WindowIsHiddenAndTitleComesFromTheExecutableName) {
  Application->Initialize();
  ASSERT_NE(Application->Handle(), nullptr);
  EXPECT_FALSE(IsWindowVisible(Application->Handle()));
  char module[MAX_PATH];
  GetModuleFileNameA(nullptr, module, MAX_PATH);
  EXPECT_EQ(Application->ExeName(), module);
  wchar_t wideModule[MAX_PATH];
  GetModuleFileNameW(nullptr, wideModule, MAX_PATH);
  EXPECT_TRUE(Application->ExeNameW() == wideModule);
  // FormsTest.exe: the first character as it is, the rest in lower case.
  EXPECT_EQ(Application->Title(), "Formstest");
}

TEST(Application, CreateFormStoresTheFormOrLeavesNothingWhenItsConstructorRaises) {
  TApplication application;
  TProbeForm* probe = nullptr;
  application.CreateForm(probe);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->Owner(), &application);
  EXPECT_EQ(application.MainForm(), probe);
  EXPECT_EQ(application.ComponentCount(), 1);

  auto* failed = reinterpret_cast<TThrowingForm*>(probe);  // must be reset
  EXPECT_THROW(application.CreateForm(failed), Exception);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(application.ComponentCount(), 1) << "the failed form is still owned";
  EXPECT_FALSE(IsWindow(gThrowingFormWindow)) << "the failed form's window lives on";
  EXPECT_EQ(application.MainForm(), probe);
}

// What the standard library raises in a form's constructor reaches the
// caller as an Exception, the program's handler of which shows it.
template <class E>
void ExpectCreateFormRaises(const char* message) {
  TApplication application;
  TFailingForm<E>* form = nullptr;
  try {
    application.CreateForm(form);
    ADD_FAILURE() << "nothing raised";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), message);
  }
  EXPECT_EQ(form, nullptr);
  EXPECT_EQ(application.ComponentCount(), 0);
}

TEST(Application, CreateFormRaisesWhatTheStandardLibraryRaisesAsAnException) {
  ExpectCreateFormRaises<std::bad_alloc>("Out of memory.");
  ExpectCreateFormRaises<ELength>("Out of memory.");
  ExpectCreateFormRaises<ERuntime>("disk full");
}

TEST(Application, RunReturnsOnceItTakesTheQuitMessageThatTerminatePosted) {
  TApplication application;
  application.ShowMainForm = false;
  TProbeForm* form = nullptr;
  application.CreateForm(form);
  application.Terminate();
  application.Run();  // would block for good without the quit message
  EXPECT_FALSE(form->HandleAllocated() && IsWindowVisible(form->Handle()));
}

// Where no user sees the window station, as under a deployment service, the
// one answer keeps every box away: the application's own, and the shell's
// through the flags it hands out. Asked once, so the answer stays when the
// station changes afterwards.
TEST(Application, WhereNoOneSeesTheWindowStationShowsNoBoxAndKeepsTheShellQuiet) {
  TApplication seen;
  EXPECT_TRUE(seen.CanShowBoxes());
  EXPECT_EQ(seen.FileOperationUiFlags(), 0);

  const UniqueWindowStation station(
      CreateWindowStationW(L"tquillpak-forms-unseen", 0, GENERIC_ALL, nullptr));
  ASSERT_TRUE(station) << GetLastError();
  const HWINSTA own = GetProcessWindowStation();
  ASSERT_TRUE(SetProcessWindowStation(station.get())) << GetLastError();
  TApplication unseen;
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
  TApplication application;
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
  answers.run = support::RunProgram(
      self, std::string(kChildSwitch) + " " + session + " " + station + " \"" + report + "\"",
      folder.path(), kChildTimeLimitMs);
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

// Bounds the modal loop of a box that this thread shows. When nothing has
// closed the box in time, it ends the loop with WM_QUIT, which the loop
// posts again for the loop around it and Met takes off the queue; when even
// that does not bring the thread back, it ends the test program, saying
// why. Left to itself, a box that no one answers holds the test until
// ctest's limit and tells nothing.
class ModalDeadline {
 public:
  explicit ModalDeadline(std::string what)
      : thread_id_(GetCurrentThreadId()),
        what_(std::move(what)),
        returned_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        guard_([this] { Guard(); }) {}
  ModalDeadline(const ModalDeadline&) = delete;
  ModalDeadline& operator=(const ModalDeadline&) = delete;
  ~ModalDeadline() { Met(); }

  // To be called once the box's caller has returned: whether it returned
  // before the deadline.
  bool Met() {
    SetEvent(returned_.get());
    if (guard_.joinable()) guard_.join();
    MSG quit;
    while (PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    return !expired_;
  }

 private:
  // A box is normally answered within seconds, a few more on a loaded
  // machine.
  static constexpr DWORD kLimitMs = 30000;
  static constexpr DWORD kQuitLimitMs = 10000;
  static constexpr UINT kStuckExitCode = 3;

  void Guard() {
    if (WaitForSingleObject(returned_.get(), kLimitMs) != WAIT_TIMEOUT) return;
    expired_ = true;
    PostThreadMessageA(thread_id_, WM_QUIT, 0, 0);
    if (WaitForSingleObject(returned_.get(), kQuitLimitMs) != WAIT_TIMEOUT) return;
    std::cerr << "the box for \"" << what_ << "\" was still open after " << kLimitMs
              << " ms, and its thread did not come back after WM_QUIT either" << std::endl;
    TerminateProcess(GetCurrentProcess(), kStuckExitCode);
  }

  DWORD thread_id_;
  std::string what_;
  UniqueHandle returned_;
  std::atomic<bool> expired_{false};
  std::thread guard_;
};

std::string DescribeAll(const std::vector<support::SeenWindow>& windows) {
  std::ostringstream out;
  for (const auto& window : windows) out << "\n  " << support::Describe(window);
  return out.str();
}

TEST(Application, ShowExceptionEndsTheMessageWithAPeriodOnlyAfterCharactersBeyondIt) {
  static constexpr struct {
    const char* message;
    const char* shown;
  } kCases[] = {
      {"Failed to get data for 'version'", "Failed to get data for 'version'"},
      {"Disk full", "Disk full."},
      {"Disk full.", "Disk full."},
      {"Really!", "Really!"},
      {"Version 5", "Version 5."},
      // A byte above 0x7F: "verrouill\xE9" ends in e acute in code page 1252.
      {"Fichier verrouill\xE9", "Fichier verrouill\xE9."},
  };
  Application->Initialize();
  for (const auto& c : kCases) {
    // Answers the box however late it comes, until the deadline.
    support::WindowWatcher watcher(GetCurrentProcessId());
    ModalDeadline deadline(c.message);
    Application->ShowException(Exception(c.message));
    const bool in_time = deadline.Met();
    const std::vector<support::SeenWindow> windows = watcher.Finish();
    ASSERT_TRUE(in_time) << "nothing closed the box for \"" << c.message
                         << "\" in time; windows seen:" << DescribeAll(windows);
    const auto box = std::find_if(windows.begin(), windows.end(),
                                  [](const support::SeenWindow& w) { return w.answered; });
    ASSERT_NE(box, windows.end()) << "no box for " << c.message;
    EXPECT_EQ(box->text, c.shown);
    EXPECT_EQ(box->caption, "Formstest");
    EXPECT_EQ(box->owner, Application->Handle());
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
