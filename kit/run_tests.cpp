// run-tests.exe: runs the tests of the kit that tools/test-kit.sh makes, on
// the Windows it is unpacked on, from an administrator's console, and
// leaves the machine as it found it.
// Usage: run-tests [--filter TEXT] [--exclude TEXT]
// Runs every test of tests.txt beside it (with --filter, those whose name
// holds TEXT; with --exclude, not those whose name holds TEXT), prints each result as it ends and,
// last, the line "N passed, N failed", with ", N skipped" when some could
// not run here; exits 0 only when none failed.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "WinHandles.h"
#include "machine.h"
#include "test_list.h"
#include "win_util.h"

namespace {

constexpr wchar_t kListName[] = L"tests.txt";
constexpr wchar_t kRunFolderName[] = L"run";
constexpr char kFilterSwitch[] = "--filter";
constexpr char kExcludeSwitch[] = "--exclude";
constexpr wchar_t kTempVariable[] = L"TEMP";
constexpr wchar_t kTmpVariable[] = L"TMP";
// The keys that the tests write, in both registry views: the product's
// maker's key and the registry tests' scratch key.
const wchar_t* const kSoftwareKeys[] = {L"SOFTWARE\\VarnholtLab", L"SOFTWARE\\TQuillpakTest"};
constexpr DWORD kMsPerSecond = 1000;
constexpr double kSecondsPerTick = 0.001;
// Exit codes: a test failed; the run could not be made at all; interrupted.
constexpr int kTestsFailed = 1;
constexpr int kCannotRun = 2;
constexpr int kInterrupted = 3;
// What a test that overran its time limit is ended with.
constexpr UINT kTimedOutExitCode = 0xDEAD;

std::wstring JoinPath(const std::wstring& folder, const std::string& relative) {
  std::wstring path = kit::FromUtf8(relative);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  const bool absolute = path.size() > 1 && (path[1] == L':' || path.rfind(L"\\\\", 0) == 0);
  return absolute ? path : folder + L"\\" + path;
}

std::wstring ModuleFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.rfind(L'\\'));
}

// One argument as the C runtime splits a command line: quoted when it
// holds blanks or quotes, backslashes doubled before a quote.
std::wstring Quote(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

bool IsElevatedAdministrator() {
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
    return false;
  }
  BOOL member = FALSE;
  CheckTokenMembership(nullptr, administrators, &member);
  FreeSid(administrators);
  return member != FALSE;
}

// Whether this Windows runs 32-bit x86 programs: it does where it has the
// folder of their system DLLs, the WOW64 layer.
bool Runs32BitPrograms() {
  wchar_t folder[MAX_PATH];
  return GetSystemWow64DirectoryW(folder, MAX_PATH) != 0;
}

std::vector<BYTE> ReadBytes(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + kit::ToUtf8(path));
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::wstring WindowsFolder(UINT (*get)(LPWSTR, UINT)) {
  wchar_t folder[MAX_PATH];
  const UINT length = get(folder, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

// The console's environment with the test's variables over it, as
// CreateProcess takes it.
std::wstring EnvironmentBlock(const std::vector<std::wstring>& overrides) {
  std::vector<std::wstring> variables;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* p = strings; *p != L'\0'; p += wcslen(p) + 1) variables.emplace_back(p);
  FreeEnvironmentStringsW(strings);
  const auto name_of = [](const std::wstring& variable) {
    // Variables of the drives' current folders start with '='.
    return variable.substr(0, variable.find(L'=', 1));
  };
  for (const std::wstring& variable : overrides) {
    const std::wstring name = name_of(variable);
    for (auto it = variables.begin(); it != variables.end();) {
      it = CompareStringOrdinal(name_of(*it).c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL
               ? variables.erase(it)
               : it + 1;
    }
    variables.push_back(variable);
  }
  std::wstring block;
  for (const std::wstring& variable : variables) block += variable + L'\0';
  return block + L'\0';
}

struct Outcome {
  bool passed = false;
  bool timed_out = false;
  std::string verdict;
  double seconds = 0;
};

// Wine now and then ends a program before it has started, silently; every
// test prints as soon as it starts, so a failure with no output at all,
// under Wine, is run once more, as tools/wine-run.sh does under CTest.
bool WineEndedItBeforeItStarted(const Outcome& outcome, const std::wstring& output_path) {
  if (outcome.passed || outcome.timed_out || !support::UnderWine()) return false;
  WIN32_FILE_ATTRIBUTE_DATA output{};
  return GetFileAttributesExW(output_path.c_str(), GetFileExInfoStandard, &output) &&
         output.nFileSizeHigh == 0 && output.nFileSizeLow == 0;
}

// The run's state that the console's control handler must reach.
class Run {
 public:
  // Ends the test now running, if any, and whatever it started.
  void Interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    if (job_ != nullptr) TerminateJobObject(job_, kTimedOutExitCode);
  }
  bool Interrupted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupted_;
  }
  // Runs `test`, its output to `output`; false when interrupted first.
  bool Start(const std::wstring& command_line, const std::wstring& program,
             const std::wstring& folder, std::wstring environment, HANDLE output,
             UniqueHandle* process, UniqueHandle* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (interrupted_) return false;
    job->reset(CreateJobObjectW(nullptr, nullptr));
    if (!*job) throw std::runtime_error("no job object: " + kit::ErrorText(GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job->get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION started{};
    std::wstring line = command_line;
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                        folder.c_str(), &startup, &started)) {
      throw std::runtime_error("cannot start " + kit::ToUtf8(program) + ": " +
                               kit::ErrorText(GetLastError()));
    }
    process->reset(started.hProcess);
    UniqueHandle thread(started.hThread);
    if (!AssignProcessToJobObject(job->get(), process->get())) {
      const DWORD error = GetLastError();
      TerminateProcess(process->get(), kTimedOutExitCode);
      throw std::runtime_error("cannot put the test in a job: " + kit::ErrorText(error));
    }
    job_ = job->get();
    ResumeThread(thread.get());
    return true;
  }
  void Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = nullptr;
  }
  std::mutex& Mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  bool interrupted_ = false;
  HANDLE job_ = nullptr;
};

// What a run changed on the machine, put back once: at the end, or from
// the console's control handler.
class Machine {
 public:
  void Restore() {
    std::call_once(once_, [this] {
      std::vector<std::string> problems;
      if (roots) roots->Restore(&problems);
      if (keys) keys->Restore(&problems);
      for (auto& drive : drives) drive->Restore();
      if (entries) {
        for (const std::wstring& path : entries->Restore()) {
          std::printf("removed what the tests left: %s\n", kit::ToUtf8(path).c_str());
        }
      }
      if (!run_folder.empty() && !kit::RemoveTree(run_folder)) {
        problems.push_back("cannot remove " + kit::ToUtf8(run_folder));
      }
      for (const std::string& problem : problems) std::printf("%s\n", problem.c_str());
      std::fflush(stdout);
    });
  }

  std::unique_ptr<kit::TrustedRoots> roots;
  std::unique_ptr<kit::SavedKeys> keys;
  std::vector<std::unique_ptr<kit::DriveMapping>> drives;
  std::unique_ptr<kit::NewEntries> entries;
  std::wstring run_folder;

 private:
  std::once_flag once_;
};

Run* g_run = nullptr;
Machine* g_machine = nullptr;

BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  std::printf("\ninterrupted: putting the machine back\n");
  g_run->Interrupt();
  g_machine->Restore();
  ExitProcess(kInterrupted);
}

Outcome RunTest(Run& run, const kit::Test& test, const std::wstring& kit_folder,
                const std::vector<std::wstring>& run_variables, const std::wstring& output_path) {
  const std::wstring program = JoinPath(kit_folder, test.program);
  std::wstring command_line = Quote(program);
  for (const std::string& argument : test.arguments) {
    command_line += L" " + Quote(kit::FromUtf8(argument));
  }
  std::vector<std::wstring> variables;
  for (const std::string& variable : test.environment) variables.push_back(kit::FromUtf8(variable));
  variables.insert(variables.end(), run_variables.begin(), run_variables.end());

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueHandle output(CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!output) throw std::runtime_error("cannot write " + kit::ToUtf8(output_path));
  UniqueHandle process, job;
  Outcome outcome;
  const ULONGLONG started = GetTickCount64();
  if (!run.Start(command_line, program, JoinPath(kit_folder, test.folder),
                 EnvironmentBlock(variables), output.get(), &process, &job)) {
    outcome.verdict = "not run: interrupted";
    return outcome;
  }
  output.reset();
  const DWORD limit = test.timeout_seconds * kMsPerSecond;
  const bool timed_out = WaitForSingleObject(process.get(), limit) == WAIT_TIMEOUT;
  if (timed_out) {
    // The test and all it started; the job holds its children too.
    TerminateJobObject(job.get(), kTimedOutExitCode);
    WaitForSingleObject(process.get(), INFINITE);
  }
  run.Ended();
  outcome.seconds = (GetTickCount64() - started) * kSecondsPerTick;
  DWORD exit_code = 0;
  GetExitCodeProcess(process.get(), &exit_code);
  if (run.Interrupted()) {
    outcome.verdict = "interrupted";
  } else if (timed_out) {
    outcome.timed_out = true;
    outcome.verdict =
        "failed: over its time limit of " + std::to_string(test.timeout_seconds) + " s";
  } else if (exit_code != 0) {
    outcome.verdict = "failed: exit code " + std::to_string(exit_code);
  } else {
    outcome.passed = true;
    outcome.verdict = "passed";
  }
  return outcome;
}

void PrintFile(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!text.empty() && text.back() != '\n') std::printf("\n");
}

void PrintLinesStartingWith(const std::wstring& path, const char* start) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(start, 0) == 0) std::printf("  %s\n", line.c_str());
  }
}

// Why a test that needs `code_page` as the ANSI code page cannot run here,
// where it is `here`; empty when it can. The code page is the machine's
// (under Wine, that of the Unix locale the runner started with), which the
// tests inherit.
std::string WhyNotCodePage(const std::string& code_page, UINT here) {
  const std::string number = code_page.substr(std::strlen(kit::kNeedsCodePagePrefix));
  if (number == std::to_string(here)) return {};
  return "the ANSI code page is " + std::to_string(here) + ", not " + number +
         " (the language for non-Unicode programs)";
}

// Why the test cannot run here; empty when it can.
std::string WhyNot(const kit::Test& test, bool runs_32_bit, const kit::TestList& list,
                   const Machine& machine) {
  for (const std::string& need : test.needs) {
    if (need == kit::kNeeds32Bit) {
      if (!runs_32_bit) return "this Windows runs no 32-bit programs (it has no WOW64)";
      continue;
    }
    if (need.rfind(kit::kNeedsCodePagePrefix, 0) == 0) {
      const std::string why = WhyNotCodePage(need, GetACP());
      if (!why.empty()) return why;
      continue;
    }
    bool provided = std::find(list.made.begin(), list.made.end(), need) != list.made.end();
    for (size_t i = 0; i < list.drives.size(); ++i) {
      if (list.drives[i].fixture != need) continue;
      if (!machine.drives[i]->Mapped()) return machine.drives[i]->Why();
      provided = true;
    }
    if (!provided) return "its fixture " + need + " is not in the kit";
  }
  return {};
}

int Main(int argc, char** argv) {
  std::string filter, exclude;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == kFilterSwitch && i + 1 < argc) {
      filter = argv[++i];
    } else if (std::string(argv[i]) == kExcludeSwitch && i + 1 < argc) {
      exclude = argv[++i];
    } else {
      std::fprintf(stderr, "usage: run-tests [%s TEXT] [%s TEXT]\n", kFilterSwitch, kExcludeSwitch);
      return kCannotRun;
    }
  }
  const std::wstring kit_folder = ModuleFolder();
  const kit::TestList list = kit::ReadTestList(kit_folder + L"\\" + kListName);
  if (!IsElevatedAdministrator()) {
    std::fprintf(stderr, "run-tests needs an administrator's console (Run as administrator)\n");
    return kCannotRun;
  }
  const bool runs_32_bit = Runs32BitPrograms();

  Run run;
  Machine machine;
  g_run = &run;
  g_machine = &machine;
  SetConsoleCtrlHandler(OnControl, TRUE);
  int status = 0;
  int passed = 0, failed = 0;
  std::vector<std::string> skipped;
  try {
    {
      std::lock_guard<std::mutex> lock(run.Mutex());
      machine.run_folder = kit_folder + L"\\" + kRunFolderName;
      kit::RemoveTree(machine.run_folder);
      if (!CreateDirectoryW(machine.run_folder.c_str(), nullptr)) {
        throw std::runtime_error("cannot make " + kit::ToUtf8(machine.run_folder));
      }
      std::vector<std::pair<HKEY, std::wstring>> keys;
      for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        for (const wchar_t* key : kSoftwareKeys) keys.emplace_back(root, key);
      }
      machine.keys = std::make_unique<kit::SavedKeys>(keys);
      machine.entries = std::make_unique<kit::NewEntries>(std::vector<std::wstring>{
          WindowsFolder(GetWindowsDirectoryW), WindowsFolder(GetSystemDirectoryW),
          WindowsFolder(GetSystemWow64DirectoryW)});
      machine.roots = std::make_unique<kit::TrustedRoots>();
      for (const std::string& root : list.roots) {
        machine.roots->Add(ReadBytes(JoinPath(kit_folder, root)), root);
        std::printf("trusted for the run: %s\n", root.c_str());
      }
      for (const kit::Drive& drive : list.drives) {
        machine.drives.push_back(std::make_unique<kit::DriveMapping>(
            kit::FromUtf8(drive.letter), JoinPath(kit_folder, drive.folder)));
      }
    }
    // The test programs name their files by the Unix paths of the build;
    // support::ToWindowsPath finds them under the kit through these.
    const std::vector<std::wstring> run_variables = {
        kit::FromUtf8(support::kBuiltInVariable) + L"=" + kit::FromUtf8(list.built_in),
        kit::FromUtf8(support::kMovedToVariable) + L"=" + kit_folder,
        std::wstring(kTempVariable) + L"=" + machine.run_folder,
        std::wstring(kTmpVariable) + L"=" + machine.run_folder};
    for (const kit::LeftOut& left : list.left_out) {
      std::printf("left out: %s: %s\n", left.name.c_str(), left.reason.c_str());
    }
    std::vector<const kit::Test*> chosen;
    for (const kit::Test& test : list.tests) {
      if (!filter.empty() && test.name.find(filter) == std::string::npos) continue;
      if (!exclude.empty() && test.name.find(exclude) != std::string::npos) continue;
      chosen.push_back(&test);
    }
    size_t number = 0;
    for (const kit::Test* test : chosen) {
      ++number;
      const std::string why_not = WhyNot(*test, runs_32_bit, list, machine);
      if (!why_not.empty()) {
        skipped.push_back(test->name + ": " + why_not);
        std::printf("%zu/%zu %s skipped: %s\n", number, chosen.size(), test->name.c_str(),
                    why_not.c_str());
        continue;
      }
      const std::wstring output = machine.run_folder + L"\\output.txt";
      Outcome outcome = RunTest(run, *test, kit_folder, run_variables, output);
      if (!run.Interrupted() && WineEndedItBeforeItStarted(outcome, output)) {
        std::printf("%zu/%zu %s: Wine ended it before it printed anything (%s); started again\n",
                    number, chosen.size(), test->name.c_str(), outcome.verdict.c_str());
        outcome = RunTest(run, *test, kit_folder, run_variables, output);
      }
      if (run.Interrupted()) break;
      (outcome.passed ? passed : failed) += 1;
      std::printf("%zu/%zu %s %s (%.1f s)\n", number, chosen.size(), test->name.c_str(),
                  outcome.verdict.c_str(), outcome.seconds);
      if (outcome.passed) {
        PrintLinesStartingWith(output, support::kStartedAgain);
      } else {
        PrintFile(output);
      }
      std::fflush(stdout);
    }
  } catch (const std::exception& error) {
    std::printf("cannot run the tests: %s\n", error.what());
    status = kCannotRun;
  }
  machine.Restore();
  SetConsoleCtrlHandler(OnControl, FALSE);
  if (!skipped.empty()) {
    std::printf("skipped %zu:\n", skipped.size());
    for (const std::string& line : skipped) std::printf("  %s\n", line.c_str());
  }
  // Every chosen test is counted: a skipped one apart, so that a clean run
  // where some cannot run still ends with none failed.
  if (skipped.empty()) {
    std::printf("%d passed, %d failed\n", passed, failed);
  } else {
    std::printf("%d passed, %d failed, %zu skipped\n", passed, failed, skipped.size());
  }
  if (status != 0) return status;
  return failed > 0 ? kTestsFailed : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "run-tests: %s\n", error.what());
    return kCannotRun;
  }
}
