// The launcher's shell routines, on real files in a scratch folder.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Miscfunctions.h"
#include "SystemLibraries.h"
#include "WinHandles.h"
#include "pending_renames.h"
#include "process_runner.h"
#include "recycle_bin.h"
#include "shell_test_paths.h"
#include "win_util.h"

namespace {

constexpr char kFileName[] = "VarnSetup.exe";

// Whether anything stands at `path`, a folder as much as a file.
bool Exists(const String& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void WriteFile(const String& path) {
  const UniqueHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file) << path;
}

// A fresh folder below the temporary folder, removed with its content.
class ScratchFolder : public support::ScopedFolder {
 public:
  explicit ScratchFolder(const char* name)
      : support::ScopedFolder(support::JoinPath(support::TempDirectory(), name)) {}
  const String& Path() const { return path(); }
  String File(const char* name) const { return support::JoinPath(path(), name); }
};

TEST(GetWindowsFolder, IsTheWindowsDirectoryWithoutTrailingBackslash) {
  const String windows = support::WindowsDirectory();
  ASSERT_GT(windows.size(), 3u) << "these tests need Windows outside a drive's root";
  EXPECT_EQ(GetWindowsFolder(), windows);
  EXPECT_NE(GetWindowsFolder().back(), '\\');
}

// What the stand-in for GetWindowsDirectoryA tells; nullptr: it fails.
const char* gWindowsFolder = nullptr;

// Answers as Windows does: the folder's length when the folder fits the
// buffer with its terminating zero, else the room it needs, zero included.
UINT WINAPI TellsWindowsFolder(LPSTR buffer, UINT size) {
  if (gWindowsFolder == nullptr) return 0;
  const UINT length = static_cast<UINT>(lstrlenA(gWindowsFolder));
  if (length >= size) return length + 1;
  lstrcpyA(buffer, gWindowsFolder);
  return length;
}

TEST(GetWindowsFolder, DropsOnlyADriveRootsBackslashAndGivesNothingThatDoesNotFit) {
  // The routine asks for at most 255 characters with the terminating zero.
  constexpr size_t kLongestFolder = 254;
  const std::string root = "C:\\";
  const std::string longest = root + std::string(kLongestFolder - root.size(), 'w');
  const std::string too_long = longest + "w";
  const struct {
    const char* name;
    const char* told;
    std::string expected;
  } kCases[] = {
      {"a drive's root", "C:\\", "C:"},
      {"a folder below the root", "C:\\WINDOWS", "C:\\WINDOWS"},
      {"a folder at the buffer's limit", longest.c_str(), longest},
      {"a folder longer than the buffer", too_long.c_str(), ""},
      {"no answer", nullptr, ""},
  };
  for (const auto& c : kCases) {
    gWindowsFolder = c.told;
    EXPECT_EQ(GetWindowsFolder(TellsWindowsFolder), c.expected) << c.name;
  }
  gWindowsFolder = nullptr;
}

TEST(ShellFileOperation, DeletesTheFileFoundInTheFolderForGood) {
  const ScratchFolder folder("tquillpak-shell-delete");
  const String path = folder.File(kFileName);
  const support::ScopedTrashSweep trash(path);
  WriteFile(path);
  EXPECT_TRUE(ShellFileOperation(FO_DELETE, folder.Path().c_str(), kFileName, nullptr));
  EXPECT_FALSE(Exists(path));
  // Not into the recycle bin: under Wine, that is the Linux user's trash.
  EXPECT_EQ(support::RecycledFrom(path), std::vector<std::string>());
  EXPECT_EQ(support::TrashedFrom(path), std::vector<std::string>());
}

TEST(ShellFileOperation, MissingFileIsSuccessAndLooksInThatFolderOnly) {
  const ScratchFolder folder("tquillpak-shell-empty");
  const ScratchFolder elsewhere("tquillpak-shell-elsewhere");
  WriteFile(elsewhere.File(kFileName));
  // The current folder is one a search could otherwise look in.
  char previous[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, previous);
  SetCurrentDirectoryA(elsewhere.Path().c_str());
  const bool result = ShellFileOperation(FO_DELETE, folder.Path().c_str(), kFileName, nullptr);
  SetCurrentDirectoryA(previous);
  EXPECT_TRUE(result);
  EXPECT_TRUE(Exists(elsewhere.File(kFileName)));
}

TEST(ShellFileOperation, LeavesAFolderOfThatNameAndItsContentAlone) {
  static constexpr struct {
    const char* name;
    DWORD attributes;
    bool everywhere;  // else only where the platform keeps it on a folder
  } kCases[] = {
      {"plain", 0, true},
      {"hidden", FILE_ATTRIBUTE_HIDDEN, true},
      {"system", FILE_ATTRIBUTE_SYSTEM, false},
      {"read-only", FILE_ATTRIBUTE_READONLY, false},
  };
  for (const auto& c : kCases) {
    const ScratchFolder folder("tquillpak-shell-folder");
    const String named = folder.File(kFileName);
    ASSERT_TRUE(CreateDirectoryA(named.c_str(), nullptr));
    const String inside = named + "\\keep.txt";
    WriteFile(inside);
    ASSERT_TRUE(SetFileAttributesA(named.c_str(),
                                   c.attributes == 0 ? FILE_ATTRIBUTE_NORMAL : c.attributes));
    const DWORD kept = GetFileAttributesA(named.c_str()) & c.attributes;
    if (kept != c.attributes) {
      if (c.everywhere || !support::UnderWine()) {
        ADD_FAILURE() << "a " << c.name << " folder cannot be made here";
        continue;
      }
      // Wine keeps no read-only attribute on a folder: the case then runs
      // on a plain folder.
      std::cout << "Wine dropped the " << c.name << " attribute from the folder\n";
    }
    const bool result = ShellFileOperation(FO_DELETE, folder.Path().c_str(), kFileName, nullptr);
    const bool folder_stayed = Exists(named);
    const bool content_stayed = Exists(inside);
    // A read-only folder would outlive the scratch folder's removal.
    SetFileAttributesA(named.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(result) << c.name;
    EXPECT_TRUE(folder_stayed) << "the " << c.name << " folder was removed";
    EXPECT_TRUE(content_stayed) << "what the " << c.name << " folder held was removed";
  }
}

TEST(ShellFileOperation, CopiesToADestinationAndLeavesItsAttributesNormal) {
  const ScratchFolder folder("tquillpak-shell-copy");
  WriteFile(folder.File(kFileName));
  ASSERT_TRUE(SetFileAttributesA(folder.File(kFileName).c_str(), FILE_ATTRIBUTE_READONLY));
  const String destination = folder.File("copy.exe");
  EXPECT_TRUE(ShellFileOperation(FO_COPY, folder.Path().c_str(), kFileName, destination.c_str()));
  // The shell's copy keeps the source's read-only attribute; the routine
  // clears it. (Windows then reports FILE_ATTRIBUTE_NORMAL, Wine
  // FILE_ATTRIBUTE_ARCHIVE: both without FILE_ATTRIBUTE_READONLY.)
  const DWORD attributes = GetFileAttributesA(destination.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
  SetFileAttributesA(folder.File(kFileName).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(ShellFileOperation, FailureOfTheShellIsReported) {
  const ScratchFolder folder("tquillpak-shell-held");
  const String path = folder.File(kFileName);
  WriteFile(path);
  // Held open without sharing, the file cannot be deleted.
  UniqueHandle held(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  const bool result = ShellFileOperation(FO_DELETE, folder.Path().c_str(), kFileName, nullptr);
  held.reset();
  EXPECT_FALSE(result);
  EXPECT_TRUE(Exists(path));
}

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

// Stand-ins for SearchPathA, each with an answer Windows does not give on
// demand; they count their calls.
int gSearchCalls = 0;
constexpr char kFoundPath[] = "C:\\found\\VarnSetup.exe";

DWORD WINAPI AnswersBufferSize(LPCSTR, LPCSTR, LPCSTR, DWORD length, LPSTR, LPSTR*) {
  ++gSearchCalls;
  return length;
}

DWORD WINAPI AlwaysNeedsMore(LPCSTR, LPCSTR, LPCSTR, DWORD length, LPSTR, LPSTR*) {
  ++gSearchCalls;
  return length + 1;
}

// Asks for twice the room first, then fits.
DWORD WINAPI FitsOnSecondCall(LPCSTR, LPCSTR, LPCSTR, DWORD length, LPSTR buffer, LPSTR*) {
  ++gSearchCalls;
  if (gSearchCalls == 1) return 2 * MAX_PATH;
  if (length < 2 * MAX_PATH) return 0;  // the buffer did not grow as asked
  lstrcpyA(buffer, kFoundPath);
  return lstrlenA(kFoundPath);
}

TEST(SearchFolder, RetriesWithTheRoomAskedForAndNeverAsksForEver) {
  static const struct {
    const char* name;
    TSearchPath search;
    const char* found;
  } kCases[] = {
      {"answer equal to the buffer size", AnswersBufferSize, ""},
      {"path that keeps growing", AlwaysNeedsMore, ""},
      {"path longer than MAX_PATH", FitsOnSecondCall, kFoundPath},
  };
  for (const auto& c : kCases) {
    gSearchCalls = 0;
    EXPECT_EQ(SearchFolder("C:\\found", kFileName, c.search), c.found) << c.name;
    EXPECT_LE(gSearchCalls, 3) << c.name;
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
  const bool started =
      ExecuteAndWait(nullptr, self, parameters.c_str(), AnsiToWide(folder.Path()), &exitCode);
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
  const bool started = ExecuteAndWait(nullptr, self, parameters.c_str(),
                                      AnsiToWide(report.substr(0, report.find_last_of('\\'))));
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

TEST(RemoveFolderTree, RemovesTheFolderWithEverythingInIt) {
  const std::string folder = support::JoinPath(support::TempDirectory(), "tqp-shell-tree");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)) << support::LastErrorText();
  const std::string sub = support::JoinPath(folder, "sub");
  ASSERT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
  WriteFile(support::JoinPath(folder, "a.txt"));
  WriteFile(support::JoinPath(sub, "b.txt"));
  const std::string read_only = support::JoinPath(sub, "read-only.txt");
  WriteFile(read_only);
  ASSERT_TRUE(SetFileAttributesA(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(RemoveFolderTree(AnsiToWide(folder)));
  EXPECT_FALSE(Exists(folder)) << folder << " stayed";
  support::RemovePath(folder);
}

// An earlier setup program goes whatever its attributes. A file held open
// without sharing its deletion stays, with the attributes it was found with;
// a folder of that name stays too.
TEST(RemoveFileAnyway, RemovesAFileReadOnlyOrNotAndLeavesWhatItMayNot) {
  const ScratchFolder folder("tqp-shell-remove");
  const String file = folder.File(kFileName);
  const WideString path = AnsiToWide(file);
  WriteFile(file);
  ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(RemoveFileAnyway(path), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(Exists(file)) << "a read-only file stayed";
  EXPECT_EQ(RemoveFileAnyway(path), static_cast<DWORD>(ERROR_SUCCESS)) << "nothing there";

  WriteFile(file);
  ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
  const DWORD found = GetFileAttributesA(file.c_str());
  ASSERT_NE(found & FILE_ATTRIBUTE_READONLY, 0u);
  {
    const UniqueHandle reader(CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader) << support::LastErrorText();
    EXPECT_EQ(RemoveFileAnyway(path), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  EXPECT_EQ(GetFileAttributesA(file.c_str()), found)
      << "the held file is gone or lost its attributes";
  ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(DeleteFileA(file.c_str()));

  ASSERT_TRUE(CreateDirectoryA(file.c_str(), nullptr));
  EXPECT_EQ(RemoveFileAnyway(path), static_cast<DWORD>(ERROR_SUCCESS));
  const DWORD attributes = GetFileAttributesA(file.c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      << "the folder was removed";
}

// Makes `link`, a new folder, a junction to `target`, with the mount-point
// reparse data that the file system documents: the tag, the data's length
// and a reserved word, then where each name lies in the path buffer and its
// length in bytes, and the buffer: the name in the object namespace and the
// name to show, each ended by a zero.
bool MakeJunction(const WideString& link, const WideString& target) {
  struct MountPointHeader {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
  };
  constexpr size_t kTagAndLength = offsetof(MountPointHeader, substitute_offset);
  const WideString substitute = L"\\??\\" + target;
  std::vector<wchar_t> names(substitute.begin(), substitute.end());
  names.push_back(L'\0');
  names.insert(names.end(), target.begin(), target.end());
  names.push_back(L'\0');
  std::vector<BYTE> buffer(sizeof(MountPointHeader) + names.size() * sizeof(wchar_t));
  MountPointHeader header{};
  header.tag = IO_REPARSE_TAG_MOUNT_POINT;
  header.data_length = static_cast<WORD>(buffer.size() - kTagAndLength);
  header.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  header.print_offset = static_cast<WORD>(header.substitute_length + sizeof(wchar_t));
  header.print_length = static_cast<WORD>(target.size() * sizeof(wchar_t));
  std::memcpy(buffer.data(), &header, sizeof header);
  std::memcpy(buffer.data() + sizeof header, names.data(), names.size() * sizeof(wchar_t));
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  const UniqueHandle handle(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
  DWORD returned = 0;
  return handle &&
         DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                         static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
}

// A link inside the folder to a folder outside it, which holds a file: the
// link goes, or is left, but nothing is removed through it.
TEST(RemoveFolderTree, NeverFollowsALinkInside) {
  const support::PendingRenamesGuard pending;
  std::unique_ptr<ScratchFolder> scratch;
  String tree;
  String kept;
  if (support::UnderWine()) {
    const String fixture = support::ToWindowsPath(kLinkFixtureFolder);
    tree = support::JoinPath(fixture, "tree");
    kept = support::JoinPath(fixture, "outside\\kept.txt");
    if (!Exists(kept) && !support::EnvironmentVariable(support::kMovedToVariable).empty()) {
      GTEST_SKIP() << "Wine makes no link, and the test kit carries none; on Windows the test "
                      "makes a junction";
    }
    ASSERT_TRUE(Exists(kept)) << kept << " is missing; run the test through ctest, whose "
                              << "link_fixture test makes it";
  } else {
    scratch = std::make_unique<ScratchFolder>("tqp-shell-link");
    tree = scratch->File("tree");
    const String outside = scratch->File("outside");
    ASSERT_TRUE(CreateDirectoryA(tree.c_str(), nullptr)) << support::LastErrorText();
    ASSERT_TRUE(CreateDirectoryA(outside.c_str(), nullptr)) << support::LastErrorText();
    kept = support::JoinPath(outside, "kept.txt");
    std::ofstream(kept) << "kept";
    ASSERT_TRUE(MakeJunction(AnsiToWide(support::JoinPath(tree, "link")), AnsiToWide(outside)))
        << support::LastErrorText();
  }
  const DWORD link = GetFileAttributesA(support::JoinPath(tree, "link").c_str());
  constexpr DWORD kFolderLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  ASSERT_TRUE(link != INVALID_FILE_ATTRIBUTES && (link & kFolderLink) == kFolderLink)
      << "no link to a folder: this shows nothing; attributes " << std::hex << link;
  const bool removed = RemoveFolderTree(AnsiToWide(tree));
  std::cout << "removal through a link: " << removed << ", the folder "
            << (Exists(tree) ? "stayed" : "went") << "\n";
  std::ifstream in(kept);
  const std::string content{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(content, "kept") << kept << " was removed through the link";
  if (!support::UnderWine()) {
    EXPECT_TRUE(removed);
    EXPECT_FALSE(Exists(tree)) << tree << " stayed";
  }
}

// Files that a process holds open, between folders that each hold one too:
// the removal goes on past each, removes all the rest now and records each
// held file for removal when Windows next starts.
TEST(RemoveFolderTree, GoesOnPastWhatItCannotRemove) {
  const support::PendingRenamesGuard pending;
  const ScratchFolder folder("tqp-shell-held");
  std::vector<String> held;
  std::vector<String> removable;
  for (const char* name : {"a-held.txt", "b-sub", "c-held.txt", "d-sub", "e-held.txt", "f-sub"}) {
    const String path = folder.File(name);
    if (std::strstr(name, "-sub") == nullptr) {
      held.push_back(path);
      continue;
    }
    ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << support::LastErrorText();
    held.push_back(support::JoinPath(path, "held.txt"));
    removable.push_back(support::JoinPath(path, "free.txt"));
    WriteFile(removable.back());
  }
  std::vector<UniqueHandle> holders;
  for (const String& path : held) {
    holders.emplace_back(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holders.back()) << path << ": " << support::LastErrorText();
  }
  EXPECT_FALSE(RemoveFolderTree(AnsiToWide(folder.Path())));
  for (const String& path : removable) EXPECT_FALSE(Exists(path)) << path << " stayed";
  const std::vector<std::string> recorded = pending.Added();
  for (const String& path : held) {
    EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(),
                            [&path](const std::string& r) { return support::SamePath(r, path); }))
        << path << " was not recorded; recorded: " << testing::PrintToString(recorded);
  }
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
