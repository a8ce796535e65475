// How the launcher starts a child and waits for it: this test program
// started again, reporting how it was started, and the environment blocks
// that the child is given.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Miscfunctions.h"
#include "SystemLibraries.h"
#include "WinHandles.h"
#include "process_runner.h"
#include "scratch_files.h"
#include "win_util.h"
#include "window_handles.h"

namespace {

// A hidden window of the test's thread that counts the messages it gets.
class CountingWindow {
 public:
  CountingWindow() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kClassName;
    RegisterClassA(&windowClass);
    FWindow.reset(CreateWindowExA(0, kClassName, "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr));
  }
  CountingWindow(const CountingWindow&) = delete;
  CountingWindow& operator=(const CountingWindow&) = delete;
  HWND Get() const { return FWindow.get(); }
  static inline std::atomic<int> received{0};

 private:
  static constexpr char kClassName[] = "TQuillpakCountingWindow";
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_SETTINGCHANGE || message == WM_APP) ++received;
    return DefWindowProcA(window, message, w, l);
  }
  UniqueWindow FWindow;
};

TEST(WaitForProcess, AnswersSentMessagesAndLeavesPostedOnesQueued) {
  constexpr UINT kAnswerLimitMs = 5000;
  static constexpr struct {
    const char* name;
    bool post_first;
  } kCases[] = {
      // A posted message wakes a wait for posted messages too, which then
      // answers the sent one; only a sent message alone shows what wakes it.
      {"a posted message, then a sent one", true},
      {"a sent message alone", false},
  };
  const CountingWindow window;
  ASSERT_NE(window.Get(), nullptr);
  for (const auto& c : kCases) {
    CountingWindow::received = 0;
    const UniqueHandle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(done);
    std::atomic<bool> answered{false};
    // What a setup program sends to every top-level window, after a message
    // that the waiting thread must leave queued.
    std::thread child([&] {
      if (c.post_first) PostMessageA(window.Get(), WM_APP, 0, 0);
      DWORD_PTR result = 0;
      answered = SendMessageTimeoutA(window.Get(), WM_SETTINGCHANGE, 0, 0, SMTO_NORMAL,
                                     kAnswerLimitMs, &result) != 0;
      SetEvent(done.get());
    });
    WaitForProcess(done.get());
    child.join();
    EXPECT_TRUE(answered) << c.name << ": the sent message was not answered while waiting";
    EXPECT_EQ(CountingWindow::received, 1)
        << c.name << ": the window was given other messages than the sent one, or none";
    MSG message;
    EXPECT_EQ(PeekMessageA(&message, window.Get(), WM_APP, WM_APP, PM_REMOVE) != 0, c.post_first)
        << c.name << ": the queue lost its posted message, or gained one";
  }
}

// ---------------------------------------------------------------- starting

// This program, started with kReportSwitch and a file's path, writes there
// how it was started, one fact a line, and ends with kReportExitCode: no
// code that a start gone wrong would give.
constexpr char kReportSwitch[] = "--report-start";
constexpr int kReportExitCode = 0x51ed;

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
  utf8.resize(std::strlen(utf8.c_str()));
  return utf8;
}

int ReportStart(const char* report) {
  std::ofstream out(report, std::ios::binary);
  // The wide command line as Windows keeps it: what the parent passed.
  out << Utf8(GetCommandLineW()) << "\n";
  wchar_t text[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, text);
  out << Utf8(text) << "\n";
  for (const wchar_t* name : {L"TEMP", L"TMP"}) {
    text[0] = L'\0';
    GetEnvironmentVariableW(name, text, MAX_PATH);
    out << Utf8(text) << "\n";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  GetStartupInfoW(&startup);
  out << ((startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? startup.wShowWindow : -1) << "\n";
  return kReportExitCode;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every system function that the code under test asked for, by name.
std::vector<std::string> gAskedFor;
TSystemFunctionLookup gRealLookup = nullptr;

FARPROC RecordingLookup(const char* dll, const char* function) {
  gAskedFor.push_back(function);
  return gRealLookup(dll, function);
}

TEST(ExecuteAndWait, StartsTheProgramItselfInTheFolderWithTheAnsiParametersAsWritten) {
  // "ï" and "é" in the ANSI code page that these bytes are written for.
  constexpr UINT kWesternCodePage = 1252;
  if (GetACP() != kWesternCodePage) GTEST_SKIP() << "the ANSI code page is " << GetACP();
  const ScratchFolder folder("tqp-shell-start");
  const std::string report = folder.File("report.txt");
  wchar_t self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const String parameters =
      std::string(kReportSwitch) + " " + report + " -oC:\\W\xEFndows -p\xE9t\xE9 -y";
  gRealLookup = SetSystemFunctionLookup(RecordingLookup);
  DWORD exitCode = 0;
  TChildJob job;
  const bool started =
      ExecuteAndWait(nullptr, self, parameters.c_str(), AnsiToWide(folder.Path()), job, &exitCode);
  SetSystemFunctionLookup(gRealLookup);
  ASSERT_TRUE(started);
  EXPECT_EQ(exitCode, static_cast<DWORD>(kReportExitCode));

  const std::vector<std::string> lines = Lines(report);
  ASSERT_EQ(lines.size(), 5u) << "the program did not report how it was started";
  const std::string quoted = "\"" + Utf8(self) + "\" ";
  EXPECT_EQ(lines[0],
            quoted + kReportSwitch + " " + report + " -oC:\\W\xC3\xAFndows -p\xC3\xA9t\xC3\xA9 -y")
      << "the parameters reached it otherwise";
  for (size_t line = 1; line <= 3; ++line) {
    EXPECT_TRUE(support::SamePath(lines[line], folder.Path()))
        << "fact " << line << ": " << lines[line];
  }
  EXPECT_EQ(lines[4], std::to_string(SW_SHOWNORMAL));
  for (const std::string& function : gAskedFor) {
    EXPECT_EQ(function.find("ShellExecute"), std::string::npos) << "asked for " << function;
  }
}

TEST(CannotStartText, NamesTheFileAndGivesWindowsTextOnOneLine) {
  const WideString file = L"C:\\Windows\\VarnSetup.exe";
  static const struct {
    DWORD error;
    const char* reason;  // Windows' text, %1 filled in; nullptr: as Windows words it
  } kCases[] = {
      {ERROR_FILE_NOT_FOUND, nullptr},
      {ERROR_ACCESS_DENIED, nullptr},
      {ERROR_BAD_EXE_FORMAT, nullptr},
      // An error Windows has no text for: its number.
      {0x20001234, "Windows error 536875572"},
  };
  constexpr char kPrefix[] = "Cannot start VarnSetup.exe: ";
  for (const auto& c : kCases) {
    const String text = CannotStartText(file, c.error);
    ASSERT_EQ(text.rfind(kPrefix, 0), 0u) << text;
    const String reason = text.substr(std::strlen(kPrefix));
    if (c.reason != nullptr) {
      EXPECT_EQ(reason, c.reason);
      continue;
    }
    EXPECT_FALSE(reason.empty()) << c.error;
    EXPECT_EQ(reason.find_first_of("\r\n"), String::npos) << text;
    EXPECT_NE(reason.back(), ' ') << text;
    EXPECT_EQ(reason.find("%1"), String::npos) << text;
  }
  // Windows' text for a file that is no program names the file.
  EXPECT_NE(CannotStartText(file, ERROR_BAD_EXE_FORMAT).find("VarnSetup.exe", std::strlen(kPrefix)),
            String::npos);
}

// An environment block from its entries, and back.
std::vector<wchar_t> Block(const std::vector<std::wstring>& entries) {
  std::vector<wchar_t> block;
  for (const auto& entry : entries) {
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

std::vector<std::wstring> Entries(const std::vector<wchar_t>& block) {
  std::vector<std::wstring> entries;
  for (size_t at = 0; at < block.size() && block[at] != L'\0';) {
    entries.emplace_back(&block[at]);
    at += entries.back().size() + 1;
  }
  return entries;
}

TEST(EnvironmentWith, SetsTheVariableInItsSortedPlaceWhateverItsCase) {
  static const struct {
    const char* name;
    std::vector<std::wstring> before;
    std::vector<std::wstring> after;
  } kCases[] = {
      {"replaced in place",
       {L"=C:=C:\\x", L"PATH=p", L"TEMP=old", L"WINDIR=w"},
       {L"=C:=C:\\x", L"PATH=p", L"TEMP=new", L"WINDIR=w"}},
      {"replaced whatever its case",
       {L"Path=p", L"temp=old", L"windir=w"},
       {L"Path=p", L"TEMP=new", L"windir=w"}},
      {"added where it sorts",
       {L"=C:=C:\\x", L"PATH=p", L"TMP=t", L"WINDIR=w"},
       {L"=C:=C:\\x", L"PATH=p", L"TEMP=new", L"TMP=t", L"WINDIR=w"}},
      {"added last", {L"A=1", L"B=2"}, {L"A=1", L"B=2", L"TEMP=new"}},
      {"added to nothing", {}, {L"TEMP=new"}},
      // A name that merely starts alike is another variable.
      {"beside a longer name", {L"TEMPLATES=t"}, {L"TEMP=new", L"TEMPLATES=t"}},
  };
  for (const auto& c : kCases) {
    const std::vector<wchar_t> block = EnvironmentWith(Block(c.before), L"TEMP", L"new");
    EXPECT_EQ(Entries(block), c.after) << c.name;
    EXPECT_EQ(block, Block(c.after)) << c.name << ": not ended by an empty entry";
  }
}

TEST(ChildEnvironment, IsTheMachinesWithWhoTheUserIsAndTheFolderAsTemp) {
  const WideString folder = L"C:\\W\\Temp\\TQuillpak-1";
  const std::wstring temp = L"TEMP=C:\\W\\Temp\\TQuillpak-1";
  const std::wstring tmp = L"TMP=C:\\W\\Temp\\TQuillpak-1";
  const struct {
    const char* name;
    std::vector<std::wstring> machine;
    std::vector<std::wstring> own;
    std::vector<std::wstring> child;
  } kCases[] = {
      {"what loads code, points elsewhere or was made up stays behind",
       {L"ComSpec=C:\\W\\system32\\cmd.exe", L"Path=C:\\W\\system32", L"PSModulePath=C:\\W\\ps",
        L"windir=C:\\W"},
       {L"=C:=C:\\Users\\anna", L"COMSPEC=C:\\Users\\anna\\cmd.exe", L"COR_ENABLE_PROFILING=1",
        L"COR_PROFILER_PATH=C:\\Users\\anna\\p.dll", L"DOTNET_STARTUP_HOOKS=C:\\Users\\anna\\h.dll",
        L"NODE_OPTIONS=-r x", L"Path=C:\\Users\\anna\\bin;C:\\W\\system32",
        L"PSModulePath=C:\\Users\\anna\\ps;C:\\W\\ps", L"TQP_MADE_UP=1", L"windir=C:\\Users\\anna"},
       {L"ComSpec=C:\\W\\system32\\cmd.exe", L"Path=C:\\W\\system32", L"PSModulePath=C:\\W\\ps",
        temp, tmp, L"windir=C:\\W"}},
      {"who the user is passes, over the machine's, whatever its case",
       {L"USERNAME=SYSTEM", L"USERPROFILE=C:\\Users\\Default"},
       {L"APPDATA=C:\\Users\\anna\\Roaming", L"CLIENTNAME=desk", L"HOMEDRIVE=C:",
        L"HOMEPATH=\\Users\\anna", L"HOMESHARE=\\\\srv\\a=b", L"LOCALAPPDATA=C:\\L",
        L"LOGONSERVER=\\\\DC", L"SESSIONNAME=Console", L"USERDNSDOMAIN=EX.ORG", L"userdomain=EX",
        L"USERNAME=anna", L"UserProfile=C:\\Users\\anna"},
       {L"APPDATA=C:\\Users\\anna\\Roaming", L"CLIENTNAME=desk", L"HOMEDRIVE=C:",
        L"HOMEPATH=\\Users\\anna", L"HOMESHARE=\\\\srv\\a=b", L"LOCALAPPDATA=C:\\L",
        L"LOGONSERVER=\\\\DC", L"SESSIONNAME=Console", temp, tmp, L"USERDNSDOMAIN=EX.ORG",
        L"USERDOMAIN=EX", L"USERNAME=anna", L"USERPROFILE=C:\\Users\\anna"}},
      {"the machine's stays where this process names no user",
       {L"USERPROFILE=C:\\Users\\Default"},
       {},
       {temp, tmp, L"USERPROFILE=C:\\Users\\Default"}},
      // Only the whole name counts: these merely start alike.
      {"names that start like the user's are others",
       {},
       {L"USERNAMES=x", L"USERPROFILE_OLD=y", L"APPDAT=z"},
       {temp, tmp}},
      {"TEMP and TMP are the folder, whatever either block says",
       {L"TEMP=C:\\W\\Temp", L"TMP=C:\\W\\Temp"},
       {L"TEMP=C:\\Users\\anna\\Temp", L"tmp=C:\\Users\\anna\\Temp"},
       {temp, tmp}},
  };
  for (const auto& c : kCases) {
    const std::vector<wchar_t> child = ChildEnvironment(Block(c.machine), Block(c.own), folder);
    EXPECT_EQ(Entries(child), c.child) << c.name;
    EXPECT_EQ(child, Block(c.child)) << c.name << ": not ended by an empty entry";
  }
}

// This process's own variables are no part of the machine's.
TEST(MachineEnvironment, HoldsTheSystemsVariablesAndNoneOfThisProcesss) {
  const support::ScopedEnvironmentVariable made_up("TQP_SHELL_TEST_MADE_UP", "1");
  std::vector<wchar_t> machine;
  ASSERT_EQ(MachineEnvironment(machine), static_cast<DWORD>(ERROR_SUCCESS));
  const std::vector<std::wstring> entries = Entries(machine);
  const auto named = [&entries](const std::wstring& name) {
    for (const std::wstring& entry : entries) {
      if (CompareStringOrdinal(entry.c_str(), static_cast<int>(std::min(entry.size(), name.size())),
                               name.c_str(), static_cast<int>(name.size()), TRUE) == CSTR_EQUAL &&
          entry.size() > name.size() && entry[name.size()] == L'=') {
        return true;
      }
    }
    return false;
  };
  EXPECT_FALSE(named(L"TQP_SHELL_TEST_MADE_UP"));
  for (const wchar_t* name : {L"windir", L"ComSpec", L"Path"}) {
    EXPECT_TRUE(named(name)) << support::Narrow(name) << " is missing";
  }
  EXPECT_EQ(machine.back(), L'\0');
}

// Started with this switch and a report file's path, this program starts
// itself again while Windows cannot build the machine's environment, and
// reports whether ExecuteAndWait said it started, and the box it showed.
constexpr char kNoMachineSwitch[] = "--no-machine-environment";
constexpr DWORD kMachineError = ERROR_NOT_ENOUGH_MEMORY;
String gBoxText;

BOOL WINAPI FailingEnvironmentBlock(LPVOID*, HANDLE, BOOL) {
  SetLastError(kMachineError);
  return FALSE;
}

int WINAPI RecordingMessageBox(HWND, LPCSTR text, LPCSTR, UINT) {
  gBoxText = text;
  return IDOK;
}

FARPROC WithoutMachineEnvironment(const char* dll, const char* function) {
  const auto stand_in = [](auto* replacement) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(replacement));
  };
  if (std::strcmp(function, "CreateEnvironmentBlock") == 0) {
    return stand_in(FailingEnvironmentBlock);
  }
  if (std::strcmp(function, "MessageBoxA") == 0) return stand_in(RecordingMessageBox);
  return gRealLookup(dll, function);
}

int StartWithoutMachineEnvironment(const std::string& report) {
  gRealLookup = SetSystemFunctionLookup(WithoutMachineEnvironment);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const String parameters = std::string(kReportSwitch) + " " + report + ".started";
  TChildJob job;
  const bool started = ExecuteAndWait(nullptr, self, parameters.c_str(),
                                      AnsiToWide(report.substr(0, report.find_last_of('\\'))), job);
  std::ofstream(report, std::ios::binary) << started << "\n" << gBoxText << "\n";
  return 0;
}

TEST(ExecuteAndWait, StartsNothingWhereTheMachinesEnvironmentCannotBeBuilt) {
  const ScratchFolder folder("tqp-shell-no-machine");
  const std::string report = folder.File("report.txt");
  char self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
  constexpr DWORD kTimeLimitMs = 60000;
  const support::ProgramRun run = support::RunProgram(
      self, std::string(kNoMachineSwitch) + " " + report, folder.Path(), kTimeLimitMs);
  ASSERT_FALSE(run.timed_out);
  const std::vector<std::string> lines = Lines(report);
  ASSERT_EQ(lines.size(), 2u) << "no report";
  EXPECT_EQ(lines[0], "0") << "it said the program started";
  EXPECT_EQ(lines[1], CannotStartText(AnsiToWide(self), kMachineError));
  EXPECT_FALSE(Exists(report + ".started")) << "the program was started";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], kReportSwitch) == 0) return ReportStart(argv[2]);
  if (argc > 2 && std::strcmp(argv[1], kNoMachineSwitch) == 0) {
    return StartWithoutMachineEnvironment(argv[2]);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
