// How the launcher starts a child and waits for it: this test program
// started again, reporting how it was started, and the environment blocks
// that the child is given.
#include <gtest/gtest.h>
#include <windows.h>
#include <lmcons.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Miscfunctions.h"
#include "ProtectedFolder.h"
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
      ExecuteAndWait(self, parameters.c_str(), AnsiToWide(folder.Path()), job, &exitCode).Ok();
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

// Whether `process` has a thread and every one of them is suspended: it
// then runs nothing until it is resumed. Each thread is suspended for a
// moment to read its count.
bool Held(HANDLE process) {
  const DWORD id = GetProcessId(process);
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return false;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int threads = 0;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != id) continue;
    const UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    const DWORD count = thread ? SuspendThread(thread.get()) : static_cast<DWORD>(-1);
    if (count == static_cast<DWORD>(-1)) return false;
    ResumeThread(thread.get());
    if (count == 0) return false;
    ++threads;
  }
  return threads > 0;
}

// The report that the child of the stand-in below writes first; whether it
// stood when the child went into the job.
std::string gFirstWrite;
bool gWrittenOutsideTheJob = false;

// Puts the child into the job only once it has written gFirstWrite, as a
// Windows under load may be late to: a child that runs from its creation has
// started whatever it likes by then, outside the job. One created suspended
// writes nothing until it is resumed, so the wait ends as soon as it is seen
// held.
BOOL WINAPI LateAssignment(HANDLE job, HANDLE process) {
  constexpr ULONGLONG kFirstWriteLimitMs = 60000;
  constexpr DWORD kPollMs = 20;
  const ULONGLONG end = GetTickCount64() + kFirstWriteLimitMs;
  while (!Exists(gFirstWrite) && !Held(process) && GetTickCount64() < end) Sleep(kPollMs);
  gWrittenOutsideTheJob = Exists(gFirstWrite);
  return AssignProcessToJobObject(job, process);
}

TEST(ExecuteAndWait, PutsTheChildInTheJobBeforeItRunsAnything) {
  const ScratchFolder folder("tqp-shell-suspended");
  gFirstWrite = folder.File("report.txt");
  gWrittenOutsideTheJob = false;
  wchar_t self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  TJobCalls calls = WindowsJobCalls();
  calls.Assign = LateAssignment;
  TChildJob job(calls);
  DWORD exitCode = 0;
  const String parameters = std::string(kReportSwitch) + " " + gFirstWrite;
  ASSERT_TRUE(
      ExecuteAndWait(self, parameters.c_str(), AnsiToWide(folder.Path()), job, &exitCode).Ok());
  EXPECT_EQ(exitCode, static_cast<DWORD>(kReportExitCode));
  EXPECT_FALSE(gWrittenOutsideTheJob) << "the child ran before it was put in the job";
  EXPECT_TRUE(Exists(gFirstWrite)) << "the child never ran";
}

// Started with this switch and a report file's path, this program waits
// while a posted message lies in its queue until another thread sends it
// one, and reports how often it called the system's wait.
constexpr char kCountWaitsSwitch[] = "--count-waits";
std::atomic<int> gWaits{0};

DWORD WINAPI CountedWait(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask,
                         DWORD flags) {
  ++gWaits;
  return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wakeMask, flags);
}

FARPROC CountingWaits(const char* dll, const char* function) {
  if (std::strcmp(function, "MsgWaitForMultipleObjectsEx") == 0) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(CountedWait));
  }
  return gRealLookup(dll, function);
}

int CountWaitsWithAPostedMessage(const char* report) {
  // Long enough for a wait that a posted message wakes to come back many
  // times before the sent one arrives.
  constexpr DWORD kQueuedAloneMs = 100;
  constexpr UINT kAnswerLimitMs = 5000;
  gRealLookup = SetSystemFunctionLookup(CountingWaits);
  const CountingWindow window;
  const UniqueHandle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  std::thread child([&] {
    PostMessageA(window.Get(), WM_APP, 0, 0);
    Sleep(kQueuedAloneMs);
    DWORD_PTR result = 0;
    SendMessageTimeoutA(window.Get(), WM_SETTINGCHANGE, 0, 0, SMTO_NORMAL, kAnswerLimitMs, &result);
    SetEvent(done.get());
  });
  WaitForProcess(done.get());
  child.join();
  std::ofstream(report, std::ios::binary) << gWaits << "\n";
  return 0;
}

// A message posted to the waiting thread stays in its queue, where it is
// the launcher's to take; the wait must sleep all the same: once woken for
// the sent message, once more for the end.
TEST(WaitForProcess, SleepsWhileAPostedMessageLiesInTheQueue) {
  const ScratchFolder folder("tqp-shell-count-waits");
  const std::string report = folder.File("report.txt");
  char self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
  constexpr DWORD kTimeLimitMs = 60000;
  const support::ProgramRun run =
      support::RunProgram(self, {.arguments = std::string(kCountWaitsSwitch) + " " + report,
                                 .current_dir = folder.Path(),
                                 .time_limit_ms = kTimeLimitMs});
  ASSERT_FALSE(run.timed_out);
  const std::vector<std::string> lines = Lines(report);
  ASSERT_EQ(lines.size(), 1u) << "no report";
  const int waits = std::stoi(lines[0]);
  EXPECT_GE(waits, 1) << "the wait was not counted";
  EXPECT_LE(waits, 2) << "the wait came back for the posted message";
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
  const WideString value = L"new";
  for (const auto& c : kCases) {
    const std::vector<wchar_t> block = EnvironmentWith(Block(c.before), L"TEMP", &value);
    EXPECT_EQ(Entries(block), c.after) << c.name;
    EXPECT_EQ(block, Block(c.after)) << c.name << ": not ended by an empty entry";
  }
}

TEST(EnvironmentWith, WithoutAValueRemovesTheVariableWhateverItsCase) {
  static const struct {
    const char* name;
    std::vector<std::wstring> before;
    std::vector<std::wstring> after;
  } kCases[] = {
      {"removed whatever its case",
       {L"PATH=p", L"temp=old", L"WINDIR=w"},
       {L"PATH=p", L"WINDIR=w"}},
      {"the last one removed", {L"TEMP=old"}, {}},
      {"absent: unchanged", {L"A=1", L"TEMPLATES=t"}, {L"A=1", L"TEMPLATES=t"}},
  };
  for (const auto& c : kCases) {
    const std::vector<wchar_t> block = EnvironmentWith(Block(c.before), L"TEMP", nullptr);
    EXPECT_EQ(Entries(block), c.after) << c.name;
    EXPECT_EQ(block, Block(c.after)) << c.name << ": not ended by an empty entry";
  }
}

TEST(ChildEnvironment, IsTheMachinesWithWhoTheUserIsAndTheFolderAsTemp) {
  const WideString folder = L"C:\\W\\Temp\\TQuillpak-1";
  const std::wstring temp = L"TEMP=C:\\W\\Temp\\TQuillpak-1";
  const std::wstring tmp = L"TMP=C:\\W\\Temp\\TQuillpak-1";
  const std::vector<TEnvironmentVariable> anna = {{L"USERPROFILE", L"C:\\Users\\anna"},
                                                  {L"HOMEDRIVE", L"C:"},
                                                  {L"HOMEPATH", L"\\Users\\anna"},
                                                  {L"APPDATA", L"C:\\Users\\anna\\Roaming"},
                                                  {L"LOCALAPPDATA", L"C:\\L"},
                                                  {L"USERNAME", L"anna"},
                                                  {L"USERDOMAIN", L"EX"}};
  const struct {
    const char* name;
    std::vector<std::wstring> machine;
    std::vector<TEnvironmentVariable> identity;
    std::vector<std::wstring> child;
  } kCases[] = {
      {"the machine's variables pass as they are",
       {L"ComSpec=C:\\W\\system32\\cmd.exe", L"Path=C:\\W\\system32", L"PSModulePath=C:\\W\\ps",
        L"windir=C:\\W"},
       {},
       {L"ComSpec=C:\\W\\system32\\cmd.exe", L"Path=C:\\W\\system32", L"PSModulePath=C:\\W\\ps",
        temp, tmp, L"windir=C:\\W"}},
      {"who the user is comes from the identity, over the machine's whatever its case",
       {L"USERNAME=SYSTEM", L"userprofile=C:\\Users\\Default", L"windir=C:\\W"},
       anna,
       {L"APPDATA=C:\\Users\\anna\\Roaming", L"HOMEDRIVE=C:", L"HOMEPATH=\\Users\\anna",
        L"LOCALAPPDATA=C:\\L", temp, tmp, L"USERDOMAIN=EX", L"USERNAME=anna",
        L"USERPROFILE=C:\\Users\\anna", L"windir=C:\\W"}},
      // A call that failed gave no variable: the machine's, which names the
      // Default profile or no user, does not stand in for it.
      {"nothing of the machine's says who the user is",
       {L"APPDATA=C:\\Users\\Default\\AppData\\Roaming", L"HOMEDRIVE=C:",
        L"HOMEPATH=\\Users\\Default", L"LOCALAPPDATA=C:\\Users\\Default\\AppData\\Local",
        L"USERDOMAIN=WORKGROUP", L"USERNAME=SYSTEM", L"USERPROFILE=C:\\Users\\Default",
        L"windir=C:\\W"},
       {{L"USERNAME", L"anna"}},
       {temp, tmp, L"USERNAME=anna", L"windir=C:\\W"}},
      {"a session, a server, a share or a domain named as text goes",
       {L"CLIENTNAME=desk", L"HOMESHARE=\\\\srv\\a", L"LOGONSERVER=\\\\DC", L"SESSIONNAME=Console",
        L"USERDNSDOMAIN=EX.ORG"},
       {},
       {temp, tmp}},
      // Only the whole name counts: these merely start alike.
      {"names that start like the user's are others",
       {L"APPDAT=z", L"USERNAMES=x", L"USERPROFILE_OLD=y"},
       {},
       {L"APPDAT=z", temp, tmp, L"USERNAMES=x", L"USERPROFILE_OLD=y"}},
      {"TEMP and TMP are the folder, whatever the machine's say",
       {L"TEMP=C:\\W\\Temp", L"tmp=C:\\W\\Temp"},
       {},
       {temp, tmp}},
  };
  for (const auto& c : kCases) {
    const std::vector<wchar_t> child = ChildEnvironment(Block(c.machine), c.identity, folder);
    EXPECT_EQ(Entries(child), c.child) << c.name;
    EXPECT_EQ(child, Block(c.child)) << c.name << ": not ended by an empty entry";
  }
}

TEST(ThirtyTwoBitEnvironment, IsTheRowThatWindowsGivesA32BitProgram) {
  const std::vector<std::wstring> native64 = {L"CommonProgramFiles=C:\\PF\\Common",
                                              L"CommonProgramFiles(x86)=C:\\PF86\\Common",
                                              L"CommonProgramW6432=C:\\PF\\Common",
                                              L"PROCESSOR_ARCHITECTURE=AMD64",
                                              L"ProgramFiles=C:\\PF",
                                              L"ProgramFiles(x86)=C:\\PF86",
                                              L"ProgramW6432=C:\\PF",
                                              L"windir=C:\\W"};
  const std::vector<std::wstring> thirtyTwo = {L"CommonProgramFiles=C:\\PF86\\Common",
                                               L"CommonProgramFiles(x86)=C:\\PF86\\Common",
                                               L"CommonProgramW6432=C:\\PF\\Common",
                                               L"PROCESSOR_ARCHITECTURE=x86",
                                               L"PROCESSOR_ARCHITEW6432=AMD64",
                                               L"ProgramFiles=C:\\PF86",
                                               L"ProgramFiles(x86)=C:\\PF86",
                                               L"ProgramW6432=C:\\PF",
                                               L"windir=C:\\W"};
  static const struct {
    const char* name;
    const wchar_t* native;
    std::vector<std::wstring> before;
    std::vector<std::wstring> after;
  } kCases[] = {
      {"the native block of a 64-bit Windows", L"AMD64", native64, thirtyTwo},
      {"on ARM64",
       L"ARM64",
       {L"PROCESSOR_ARCHITECTURE=ARM64"},
       {L"PROCESSOR_ARCHITECTURE=x86", L"PROCESSOR_ARCHITEW6432=ARM64"}},
      {"a block that is the 32-bit row already stays it", L"AMD64", thirtyTwo, thirtyTwo},
      {"names in any case",
       L"AMD64",
       {L"processor_architecture=AMD64", L"programfiles=C:\\PF", L"programfiles(x86)=C:\\PF86"},
       {L"PROCESSOR_ARCHITECTURE=x86", L"PROCESSOR_ARCHITEW6432=AMD64", L"ProgramFiles=C:\\PF86",
        L"programfiles(x86)=C:\\PF86"}},
      {"without a 32-bit folder, the folder stays",
       L"AMD64",
       {L"CommonProgramFiles=C:\\PF\\Common", L"ProgramFiles=C:\\PF"},
       {L"CommonProgramFiles=C:\\PF\\Common", L"PROCESSOR_ARCHITECTURE=x86",
        L"PROCESSOR_ARCHITEW6432=AMD64", L"ProgramFiles=C:\\PF"}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Entries(ThirtyTwoBitEnvironment(Block(c.before), c.native)), c.after) << c.name;
  }
}

// What IsWow64Process2 tells the stand-in's callers.
struct {
  BOOL result;
  USHORT process;
  USHORT native;
} gWow64;

BOOL WINAPI StandInIsWow64Process2(HANDLE, USHORT* process, USHORT* native) {
  *process = gWow64.process;
  *native = gWow64.native;
  return gWow64.result;
}

FARPROC Wow64Lookup(const char* dll, const char* function) {
  if (std::strcmp(function, "IsWow64Process2") == 0) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(StandInIsWow64Process2));
  }
  return gRealLookup(dll, function);
}

FARPROC WithoutIsWow64Process2(const char* dll, const char* function) {
  return std::strcmp(function, "IsWow64Process2") == 0 ? nullptr : gRealLookup(dll, function);
}

// The machine's block as Windows builds it, before any row of the
// launcher's: what CreateEnvironmentBlock gives without a user.
std::vector<wchar_t> BuiltByWindows() {
  void* block = nullptr;
  if (!Userenv::CreateEnvironmentBlock(&block, nullptr, FALSE)) return {};
  std::vector<wchar_t> entries;
  for (const wchar_t* entry = static_cast<const wchar_t*>(block); *entry != L'\0';
       entry += wcslen(entry) + 1) {
    entries.insert(entries.end(), entry, entry + wcslen(entry) + 1);
  }
  entries.push_back(L'\0');
  Userenv::DestroyEnvironmentBlock(block);
  return entries;
}

// The native architecture as this program's own bitness tells it without
// IsWow64Process2: nullptr for a program that WOW64 does not run, as this
// test program is in the 64-bit tree and is not in the 32-bit one.
const wchar_t* NativeOfThisProgramWithoutIsWow64Process2() {
  BOOL wow64 = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) return nullptr;
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  return system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? L"ARM64" : L"AMD64";
}

// Under WOW64, as IsWow64Process2 tells it, the machine's environment is the
// 32-bit row; without IsWow64Process2, as IsWow64Process tells it.
TEST(MachineEnvironment, IsThe32BitRowUnderWow64) {
  static const struct {
    const char* name;
    TSystemFunctionLookup lookup;
    BOOL result;
    USHORT process;
    USHORT native;
    const wchar_t* architecture;  // nullptr: as Windows built the block
  } kCases[] = {
      {"x86 on AMD64", Wow64Lookup, TRUE, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_AMD64,
       L"AMD64"},
      {"x86 on ARM64", Wow64Lookup, TRUE, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_ARM64,
       L"ARM64"},
      {"no WOW64", Wow64Lookup, TRUE, IMAGE_FILE_MACHINE_UNKNOWN, IMAGE_FILE_MACHINE_AMD64,
       nullptr},
      {"IsWow64Process2 fails", Wow64Lookup, FALSE, IMAGE_FILE_MACHINE_I386,
       IMAGE_FILE_MACHINE_AMD64, nullptr},
      {"a native machine without a name here", Wow64Lookup, TRUE, IMAGE_FILE_MACHINE_I386,
       IMAGE_FILE_MACHINE_I386, nullptr},
      {"a Windows without IsWow64Process2", WithoutIsWow64Process2, TRUE,
       IMAGE_FILE_MACHINE_UNKNOWN, IMAGE_FILE_MACHINE_UNKNOWN,
       NativeOfThisProgramWithoutIsWow64Process2()},
  };
  const std::vector<wchar_t> built = BuiltByWindows();
  ASSERT_GT(built.size(), 1u) << "Windows built no machine's environment";
  for (const auto& c : kCases) {
    gWow64 = {c.result, c.process, c.native};
    gRealLookup = SetSystemFunctionLookup(c.lookup);
    std::vector<wchar_t> machine;
    const DWORD error = MachineEnvironment(machine).Error;
    SetSystemFunctionLookup(gRealLookup);
    ASSERT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS)) << c.name;
    const std::vector<wchar_t> expected =
        c.architecture ? ThirtyTwoBitEnvironment(built, c.architecture) : built;
    EXPECT_EQ(Entries(machine), Entries(expected)) << c.name;
  }
}

// ---------------------------------------------------------------- identity

// What the user's account can write into this process's environment, which
// no identity may take.
constexpr const char* kIdentityNames[] = {"USERPROFILE",  "HOMEDRIVE", "HOMEPATH",  "APPDATA",
                                          "LOCALAPPDATA", "USERNAME",  "USERDOMAIN"};
constexpr char kWrittenAsText[] = "C:\\tqp-written-as-text";

std::vector<std::string> IdentityLines(const std::vector<TEnvironmentVariable>& identity) {
  std::vector<std::string> lines;
  for (const TEnvironmentVariable& variable : identity) {
    lines.push_back(Utf8(variable.name) + "=" + Utf8(variable.value.c_str()));
  }
  return lines;
}

TEST(UserIdentity, ComesFromTheTokenAndNotFromTheEnvironment) {
  std::vector<std::unique_ptr<support::ScopedEnvironmentVariable>> text;
  for (const char* name : kIdentityNames) {
    text.push_back(std::make_unique<support::ScopedEnvironmentVariable>(name, kWrittenAsText));
  }
  const std::vector<std::string> lines = IdentityLines(UserIdentity());
  ASSERT_EQ(lines.size(), std::size(kIdentityNames)) << testing::PrintToString(lines);
  std::map<std::string, std::string> values;
  for (size_t at = 0; at < lines.size(); ++at) {
    const size_t equals = lines[at].find('=');
    EXPECT_EQ(lines[at].substr(0, equals), kIdentityNames[at]) << "out of order";
    values[lines[at].substr(0, equals)] = lines[at].substr(equals + 1);
    EXPECT_EQ(lines[at].find(kWrittenAsText), std::string::npos) << lines[at];
  }
  EXPECT_EQ(values["HOMEDRIVE"] + values["HOMEPATH"], values["USERPROFILE"]);
  for (const char* folder : {"USERPROFILE", "APPDATA", "LOCALAPPDATA"}) {
    EXPECT_NE(GetFileAttributesA(values[folder].c_str()), INVALID_FILE_ATTRIBUTES)
        << folder << "=" << values[folder] << " is no folder";
  }
  // GetUserNameW asks the token as well.
  wchar_t name[UNLEN + 1];
  DWORD length = UNLEN + 1;
  ASSERT_TRUE(GetUserNameW(name, &length));
  EXPECT_EQ(values["USERNAME"], Utf8(name));
}

// Started with this switch, the name of a function and a report file's
// path, this program asks for UserIdentity while that function fails, and
// writes what it got, a variable a line. Given kNothingFails, no function
// fails.
constexpr char kIdentityFaultSwitch[] = "--identity-fault";
constexpr char kNothingFails[] = "nothing";
const char* gFailing = "";

BOOL WINAPI FailingOpenProcessToken(HANDLE, DWORD, PHANDLE) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
BOOL WINAPI FailingProfileDirectory(HANDLE, LPWSTR, LPDWORD) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return FALSE;
}
HRESULT WINAPI FailingKnownFolder(const KNOWNFOLDERID&, DWORD, HANDLE, PWSTR* path) {
  *path = nullptr;
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
BOOL WINAPI FailingTokenInformation(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
BOOL WINAPI FailingLookupAccountSid(LPCWSTR, PSID, LPWSTR, LPDWORD, LPWSTR, LPDWORD,
                                    PSID_NAME_USE) {
  SetLastError(ERROR_NONE_MAPPED);
  return FALSE;
}

FARPROC IdentityFaultLookup(const char* dll, const char* function) {
  const auto stand_in = [](auto* replacement) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(replacement));
  };
  if (std::strcmp(function, gFailing) == 0) {
    if (std::strcmp(function, "OpenProcessToken") == 0) return stand_in(FailingOpenProcessToken);
    if (std::strcmp(function, "GetUserProfileDirectoryW") == 0) {
      return stand_in(FailingProfileDirectory);
    }
    if (std::strcmp(function, "SHGetKnownFolderPath") == 0) return stand_in(FailingKnownFolder);
    if (std::strcmp(function, "GetTokenInformation") == 0) {
      return stand_in(FailingTokenInformation);
    }
    if (std::strcmp(function, "LookupAccountSidW") == 0) return stand_in(FailingLookupAccountSid);
  }
  return gRealLookup(dll, function);
}

int ReportIdentityWithFault(const char* function, const char* report) {
  gFailing = function;
  gRealLookup = SetSystemFunctionLookup(IdentityFaultLookup);
  std::ofstream out(report, std::ios::binary);
  for (const std::string& line : IdentityLines(UserIdentity())) out << line << "\n";
  return 0;
}

// What UserIdentity gave a child of this program, started in `folder`,
// while `function` failed, in `lines`.
void IdentityOfAChild(const char* function, const ScratchFolder& folder,
                      std::vector<std::string>& lines) {
  const std::string report = folder.File((std::string(function) + ".txt").c_str());
  char self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
  constexpr DWORD kTimeLimitMs = 60000;
  const support::ProgramRun run = support::RunProgram(
      self, {.arguments = std::string(kIdentityFaultSwitch) + " " + function + " " + report,
             .current_dir = folder.Path(),
             .time_limit_ms = kTimeLimitMs});
  ASSERT_FALSE(run.timed_out) << function;
  lines = Lines(report);
}

TEST(UserIdentity, LeavesOutWhatAFailingCallWouldHaveGiven) {
  static const struct {
    const char* function;
    std::vector<std::string> left_out;
  } kCases[] = {
      {"OpenProcessToken",
       {"USERPROFILE", "HOMEDRIVE", "HOMEPATH", "APPDATA", "LOCALAPPDATA", "USERNAME",
        "USERDOMAIN"}},
      {"GetUserProfileDirectoryW", {"USERPROFILE", "HOMEDRIVE", "HOMEPATH"}},
      {"SHGetKnownFolderPath", {"APPDATA", "LOCALAPPDATA"}},
      {"GetTokenInformation", {"USERNAME", "USERDOMAIN"}},
      {"LookupAccountSidW", {"USERNAME", "USERDOMAIN"}},
  };
  const std::vector<std::string> whole = IdentityLines(UserIdentity());
  ASSERT_EQ(whole.size(), std::size(kIdentityNames)) << testing::PrintToString(whole);
  // Each child starts with this text in its environment, where the variables
  // it lacks could be taken from.
  std::vector<std::unique_ptr<support::ScopedEnvironmentVariable>> text;
  for (const char* name : kIdentityNames) {
    text.push_back(std::make_unique<support::ScopedEnvironmentVariable>(name, kWrittenAsText));
  }
  const ScratchFolder folder("tqp-identity-fault");
  for (const auto& c : kCases) {
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(IdentityOfAChild(c.function, folder, lines));
    std::vector<std::string> expected;
    for (const std::string& line : whole) {
      const std::string name = line.substr(0, line.find('='));
      if (std::find(c.left_out.begin(), c.left_out.end(), name) == c.left_out.end()) {
        expected.push_back(line);
      }
    }
    EXPECT_EQ(lines, expected) << "while " << c.function << " fails";
  }
}

// Where the shell finds the user's folders, each moved from its default
// place (by folder redirection, or by the user) when its path stands here;
// Windows keeps each path expanded in Shell Folders too.
constexpr char kUserShellFoldersKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr char kShellFoldersKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// The user's application-data folders moved to folders that do not exist
// yet, as a new account's Local AppData may not until a program first
// writes there: each is named all the same, by its own variable. Asked in
// a child, which reads the moved folders afresh.
TEST(UserIdentity, NamesTheApplicationDataFoldersWhereTheShellPutsThemBeforeTheyExist) {
  const ScratchFolder folder("tqp-identity-moved");
  const struct {
    const char* shell_name;
    const char* variable;
    std::string path;
  } kMoved[] = {
      {"AppData", "APPDATA", folder.File("Roaming")},
      {"Local AppData", "LOCALAPPDATA", folder.File("Local")},
  };
  std::vector<std::unique_ptr<support::ScopedRegistryVariable>> moved;
  for (const auto& m : kMoved) {
    for (const char* key : {kUserShellFoldersKey, kShellFoldersKey}) {
      moved.push_back(std::make_unique<support::ScopedRegistryVariable>(
          HKEY_CURRENT_USER, key, m.shell_name, m.path.c_str()));
    }
  }
  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(IdentityOfAChild(kNothingFails, folder, lines));
  for (const auto& m : kMoved) {
    const std::string line = m.variable + ("=" + m.path);
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), line) != lines.end())
        << "no " << line << " in " << testing::PrintToString(lines);
  }
}

// This process's own variables are no part of the machine's.
TEST(MachineEnvironment, HoldsTheSystemsVariablesAndNoneOfThisProcesss) {
  const support::ScopedEnvironmentVariable made_up("TQP_SHELL_TEST_MADE_UP", "1");
  std::vector<wchar_t> machine;
  ASSERT_EQ(MachineEnvironment(machine).Error, static_cast<DWORD>(ERROR_SUCCESS));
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
// reports whether ExecuteAndWait said it started, the error it gave, and
// any box shown, which the install sequence alone shows.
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
  const TOutcome<> started = ExecuteAndWait(
      self, parameters.c_str(), AnsiToWide(report.substr(0, report.find_last_of('\\'))), job);
  std::ofstream(report, std::ios::binary) << started.Ok() << "\n"
                                          << started.Error << "\n"
                                          << gBoxText << "\n";
  return 0;
}

TEST(ExecuteAndWait, StartsNothingWhereTheMachinesEnvironmentCannotBeBuilt) {
  const ScratchFolder folder("tqp-shell-no-machine");
  const std::string report = folder.File("report.txt");
  char self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
  constexpr DWORD kTimeLimitMs = 60000;
  const support::ProgramRun run =
      support::RunProgram(self, {.arguments = std::string(kNoMachineSwitch) + " " + report,
                                 .current_dir = folder.Path(),
                                 .time_limit_ms = kTimeLimitMs});
  ASSERT_FALSE(run.timed_out);
  const std::vector<std::string> lines = Lines(report);
  ASSERT_GE(lines.size(), 2u) << "no report";
  EXPECT_EQ(lines[0], "0") << "it said the program started";
  EXPECT_EQ(lines[1], std::to_string(kMachineError)) << "not Windows' reason";
  EXPECT_TRUE(lines.size() == 2 || lines[2].empty()) << "it showed a box: " << lines[2];
  EXPECT_FALSE(Exists(report + ".started")) << "the program was started";
}

// ---------------------------------------------------------------- the job

// This program, started with kBreakAwaySwitch, a report file's path and an
// event's name, starts itself again asking to leave its job, the new one to
// wait for that event; it reports whether the start worked, and Windows'
// error when it did not.
constexpr char kBreakAwaySwitch[] = "--break-away";
constexpr char kWaitSwitch[] = "--wait-for";
constexpr DWORD kWaitLimitMs = 30000;

int WaitForEvent(const char* name) {
  const UniqueHandle event(OpenEventA(SYNCHRONIZE, FALSE, name));
  if (event) WaitForSingleObject(event.get(), kWaitLimitMs);
  return 0;
}

int BreakAway(const char* report, const char* event) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string command = std::string("\"") + self + "\" " + kWaitSwitch + " " + event;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  const bool ok =
      CreateProcessA(self, command.data(), nullptr, nullptr, FALSE, CREATE_BREAKAWAY_FROM_JOB,
                     nullptr, nullptr, &startup, &started) != FALSE;
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  const UniqueHandle process(started.hProcess);
  const UniqueHandle thread(started.hThread);
  std::ofstream(report, std::ios::binary) << ok << "\n" << error << "\n";
  return 0;
}

// A setup may start a helper that leaves the job, as it could before the
// launcher put it in one: the start works, and the helper, still running,
// no longer counts.
TEST(ChildJob, LetsAChildStartAProgramOutsideItThatNoLongerCounts) {
  const ScratchFolder folder("tqp-job-break-away");
  const std::string report = folder.File("report.txt");
  const std::string event_name = "tqp-break-away-" + std::to_string(GetCurrentProcessId());
  const UniqueHandle release(CreateEventA(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(release);
  wchar_t self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  TChildJob job;
  const String parameters = std::string(kBreakAwaySwitch) + " " + report + " " + event_name;
  ASSERT_TRUE(ExecuteAndWait(self, parameters.c_str(), AnsiToWide(folder.Path()), job).Ok());
  const std::vector<std::string> lines = Lines(report);
  ASSERT_EQ(lines.size(), 2u) << "the child did not report";
  EXPECT_EQ(lines[0], "1") << "the start outside the job failed with error " << lines[1];
  EXPECT_FALSE(job.MayStillRun()) << "the program that left the job still counts";
  SetEvent(release.get());
}

DWORD WINAPI FailingResume(HANDLE) {
  SetLastError(ERROR_ACCESS_DENIED);
  return static_cast<DWORD>(-1);
}

// Windows ends a process some time after it was told to; Wine, at once.
// This stand-in tells it later, so that a caller that does not wait sees it
// still there.
constexpr DWORD kTerminationDelayMs = 500;

BOOL WINAPI LateTerminate(HANDLE process, UINT exitCode) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return FALSE;
  }
  std::thread([copy, exitCode] {
    const UniqueHandle owned(copy);
    Sleep(kTerminationDelayMs);
    TerminateProcess(owned.get(), exitCode);
  }).detach();
  return TRUE;
}

// A child that cannot be resumed has run nothing; it is ended, and has
// ended by the time Start returns, so that the job no longer counts it.
TEST(ChildJob, EndsAndWaitsForAChildThatCannotBeResumed) {
  const ScratchFolder folder("tqp-job-resume");
  const std::string report = folder.File("report.txt");
  wchar_t self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring command = std::wstring(L"\"") + self + L"\" --report-start " +
                         std::wstring(report.begin(), report.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &started))
      << support::LastErrorText();
  const UniqueHandle process(started.hProcess);
  const UniqueHandle thread(started.hThread);
  TJobCalls calls = WindowsJobCalls();
  calls.Resume = FailingResume;
  calls.Terminate = LateTerminate;
  TChildJob job(calls);
  EXPECT_EQ(job.Start(process.get(), thread.get()).Error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0) << "it was not waited for";
  EXPECT_FALSE(job.MayStillRun()) << "the job still counts it";
  EXPECT_FALSE(Exists(report)) << "it ran";
}

// ---------------------------------------------------------------- the children's PATH

// Stands in for the folders' security: a folder whose name says "admins"
// only administrators may change.
bool AdministratorsOnlyByName(const WideString& folder) {
  return folder.find(L"admins") != WideString::npos;
}

std::wstring PathOf(const std::vector<wchar_t>& environment) {
  constexpr wchar_t kPathEntry[] = L"Path=";
  constexpr int kLength = static_cast<int>(std::size(kPathEntry)) - 1;
  for (const std::wstring& entry : Entries(environment)) {
    if (CompareStringOrdinal(entry.c_str(), std::min(kLength, static_cast<int>(entry.size())),
                             kPathEntry, kLength, TRUE) == CSTR_EQUAL) {
      return entry.substr(kLength);
    }
  }
  return L"<none>";
}

std::wstring SystemFolderText(UINT(WINAPI* get)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH];
  const UINT length = get(buffer, MAX_PATH);
  return std::wstring(buffer, length);
}

// The children's PATH keeps, in order, the folders that only administrators
// may change, and the system's own; nothing that is not a full path.
TEST(WithAdministratorsPath, KeepsOnlyFoldersThatOnlyAdministratorsMayChange) {
  const std::wstring system = SystemFolderText(GetSystemDirectoryW);
  const std::wstring windows = SystemFolderText(GetWindowsDirectoryW);
  const struct {
    const char* name;
    std::wstring path;
    std::wstring kept;
  } kRows[] = {
      {"a tool's folder that users may change", L"C:\\admins\\bin;C:\\Python;D:\\admins",
       L"C:\\admins\\bin;D:\\admins"},
      {"the system's own, whatever their security",
       system + L";" + windows + L";" + system + L"\\;C:\\Tools",
       system + L";" + windows + L";" + system + L"\\"},
      {"a share", L"\\\\server\\admins;\\\\server\\open", L"\\\\server\\admins"},
      {"relative and quoted entries", L".;admins;..\\admins;\"C:\\admins\";C:\\admins",
       L"C:\\admins"},
      {"empty entries", L";;C:\\admins;;", L"C:\\admins"},
      {"nothing left", L"C:\\open", L""},
  };
  for (const auto& row : kRows) {
    const std::vector<wchar_t> block =
        Block({L"ComSpec=C:\\W\\system32\\cmd.exe", L"PATH=" + row.path, L"windir=C:\\W"});
    const std::vector<wchar_t> result = WithAdministratorsPath(block, AdministratorsOnlyByName);
    EXPECT_EQ(PathOf(result), row.kept) << row.name;
    EXPECT_EQ(Entries(result).size(), 3u) << row.name << ": other variables changed";
  }
  const std::vector<wchar_t> without = Block({L"windir=C:\\W"});
  EXPECT_EQ(Entries(WithAdministratorsPath(without, AdministratorsOnlyByName)), Entries(without));
}

// The security of real folders: a folder of the user's, a file and a folder
// that is not there are left out; one that only administrators may change
// stays (on Windows: Wine names the user as every folder's owner).
TEST(OnlyAdministratorsChange, ReadsTheFoldersOwnSecurity) {
  const ScratchFolder folder("tqp-path-security");
  MakeEmptyFile(folder.File("file"));
  EXPECT_FALSE(OnlyAdministratorsChange(AnsiToWide(folder.Path()))) << "the user's own folder";
  EXPECT_FALSE(OnlyAdministratorsChange(AnsiToWide(folder.File("file")))) << "a file";
  EXPECT_FALSE(OnlyAdministratorsChange(AnsiToWide(folder.File("missing")))) << "no folder";
  if (support::UnderWine()) return;
  const UniqueLocalMemory security = ProtectedFolderSecurity();
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), security.get(), FALSE};
  const std::string protected_folder = folder.File("admins");
  ASSERT_TRUE(CreateDirectoryA(protected_folder.c_str(), &attributes)) << support::LastErrorText();
  EXPECT_TRUE(OnlyAdministratorsChange(AnsiToWide(protected_folder)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], kReportSwitch) == 0) return ReportStart(argv[2]);
  if (argc > 2 && std::strcmp(argv[1], kWaitSwitch) == 0) return WaitForEvent(argv[2]);
  if (argc > 3 && std::strcmp(argv[1], kBreakAwaySwitch) == 0) {
    return BreakAway(argv[2], argv[3]);
  }
  if (argc > 2 && std::strcmp(argv[1], kNoMachineSwitch) == 0) {
    return StartWithoutMachineEnvironment(argv[2]);
  }
  if (argc > 2 && std::strcmp(argv[1], kCountWaitsSwitch) == 0) {
    return CountWaitsWithAPostedMessage(argv[2]);
  }
  if (argc > 3 && std::strcmp(argv[1], kIdentityFaultSwitch) == 0) {
    return ReportIdentityWithFault(argv[2], argv[3]);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
