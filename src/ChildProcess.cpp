#include "ChildProcess.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Forms.h"
#include "Miscfunctions.h"
#include "SystemLibraries.h"
#include "WinHandles.h"

namespace {

constexpr wchar_t kNameValueSeparator = L'=';
constexpr wchar_t kQuote = L'"';
constexpr wchar_t kBlank = L' ';
constexpr wchar_t kTempVariable[] = L"TEMP";
constexpr wchar_t kTmpVariable[] = L"TMP";
// Who the user is, and nothing that loads code. Setup programs write the
// user's settings and shortcuts through these; what they read from there
// they would read as the user anyway.
constexpr const wchar_t* kIdentityVariables[] = {
    L"USERNAME",  L"USERDOMAIN", L"USERDNSDOMAIN", L"USERPROFILE", L"APPDATA",     L"LOCALAPPDATA",
    L"HOMEDRIVE", L"HOMEPATH",   L"HOMESHARE",     L"LOGONSERVER", L"SESSIONNAME", L"CLIENTNAME"};
// What a failed CreateEnvironmentBlock is taken to mean when it sets no
// error of its own.
constexpr DWORD kNoMachineEnvironment = ERROR_ENVVAR_NOT_FOUND;
constexpr char kCannotStart[] = "Cannot start ";
constexpr char kReasonSeparator[] = ": ";
constexpr char kWindowsError[] = "Windows error ";
// Where Windows' text for an error names the file it is about.
constexpr char kFileInsert[] = "%1";
// Windows' longest error texts run to a few hundred characters.
constexpr DWORD kErrorTextSize = 1024;
// What ResumeThread gives when it fails.
constexpr DWORD kResumeFailed = static_cast<DWORD>(-1);

// The name of an environment entry: up to its first "=" after the first
// character, since Windows keeps each drive's current folder under a name
// that starts with one ("=C:").
size_t EnvironmentNameLength(const wchar_t* entry, size_t length) {
  for (size_t at = 1; at < length; ++at) {
    if (entry[at] == kNameValueSeparator) return at;
  }
  return length;
}

// Unicode text in the ANSI code page, as the ANSI functions of Windows would
// give it.
String WideToAnsi(const WideString& text) {
  if (text.empty()) return String();
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_ACP, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  String ansi(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), size, ansi.data(), length, nullptr, nullptr);
  return ansi;
}

// A copy of the environment block at `block`, terminating empty entry
// included.
std::vector<wchar_t> CopyOfBlock(const wchar_t* block) {
  std::vector<wchar_t> environment;
  if (block) {
    const wchar_t* end = block;
    while (*end != L'\0') end += std::char_traits<wchar_t>::length(end) + 1;
    environment.assign(block, end);
  }
  environment.push_back(L'\0');
  return environment;
}

// The value of `name` in `environment`, whatever the case of either; false
// when it holds no such variable.
bool EnvironmentValue(const std::vector<wchar_t>& environment, const WideString& name,
                      WideString& value) {
  const wchar_t* at = environment.data();
  const wchar_t* const end = at + environment.size();
  while (at < end && *at != L'\0') {
    const wchar_t* const entryEnd = std::find(at, end, L'\0');
    const size_t length = static_cast<size_t>(entryEnd - at);
    const size_t nameLength = EnvironmentNameLength(at, length);
    if (nameLength < length &&
        CompareStringOrdinal(at, static_cast<int>(nameLength), name.data(),
                             static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
      value.assign(at + nameLength + 1, entryEnd);
      return true;
    }
    at = entryEnd + 1;
  }
  return false;
}

struct TEnvironmentBlockDeleter {
  void operator()(void* block) const { Userenv::DestroyEnvironmentBlock(block); }
};

void ReplaceAll(String& text, const String& what, const String& with) {
  for (size_t at = text.find(what); at != String::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

void WaitForProcess(HANDLE process) {
  // Answers what other threads send to this thread's windows while it
  // waits: a child that broadcasts a message (WM_SETTINGCHANGE after
  // changing the environment, WM_DDE_INITIATE when it opens a document)
  // waits for every top-level window to answer, and would otherwise wait
  // for the launcher's hidden ones while the launcher waits for the child.
  for (;;) {
    const DWORD woken = User32::MsgWaitForMultipleObjectsEx(1, &process, INFINITE, QS_SENDMESSAGE,
                                                            MWMO_INPUTAVAILABLE);
    if (woken != WAIT_OBJECT_0 + 1) return;  // ended, or no longer waitable
    // Delivers the pending sent messages to their windows; with
    // PM_QS_SENDMESSAGE it takes no posted message off the queue.
    MSG message;
    User32::PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

String WindowsErrorText(DWORD error) {
  char buffer[kErrorTextSize];
  // One line, whatever breaks Windows' text has; its inserts are not filled
  // in, since what each stands for is not known here.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, error, 0, buffer, kErrorTextSize, nullptr);
  String reason = length != 0 ? Trim(String(buffer, length)) : String();
  if (reason.empty()) reason = kWindowsError + IntToStr(static_cast<int>(error));
  return reason;
}

String FileErrorText(const char* lead, const WideString& file, DWORD error) {
  const String name = WideToAnsi(file.substr(ExtractFilePath(file).size()));
  String reason = WindowsErrorText(error);
  ReplaceAll(reason, kFileInsert, name);
  return lead + name + kReasonSeparator + reason;
}

String CannotStartText(const WideString& file, DWORD error) {
  return FileErrorText(kCannotStart, file, error);
}

std::vector<wchar_t> CurrentEnvironment() {
  wchar_t* block = GetEnvironmentStringsW();
  std::vector<wchar_t> environment = CopyOfBlock(block);
  if (block) FreeEnvironmentStringsW(block);
  return environment;
}

DWORD MachineEnvironment(std::vector<wchar_t>& environment) {
  void* block = nullptr;
  SetLastError(ERROR_SUCCESS);
  if (!Userenv::CreateEnvironmentBlock(&block, nullptr, FALSE)) {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : kNoMachineEnvironment;
  }
  const std::unique_ptr<void, TEnvironmentBlockDeleter> owned(block);
  environment = CopyOfBlock(static_cast<const wchar_t*>(block));
  return ERROR_SUCCESS;
}

std::vector<wchar_t> ChildEnvironment(const std::vector<wchar_t>& machine,
                                      const std::vector<wchar_t>& own, const WideString& folder) {
  std::vector<wchar_t> environment = machine;
  WideString value;
  for (const wchar_t* name : kIdentityVariables) {
    if (EnvironmentValue(own, name, value)) environment = EnvironmentWith(environment, name, value);
  }
  // Setup programs write their helpers to TEMP and load DLLs from there: it
  // must be a folder that only administrators can change, like the one the
  // child runs in.
  return EnvironmentWith(EnvironmentWith(environment, kTempVariable, folder), kTmpVariable, folder);
}

std::vector<wchar_t> EnvironmentWith(const std::vector<wchar_t>& environment,
                                     const WideString& name, const WideString& value) {
  std::vector<wchar_t> result;
  result.reserve(environment.size() + name.size() + value.size() + 2);
  bool placed = false;
  const auto place = [&] {
    result.insert(result.end(), name.begin(), name.end());
    result.push_back(kNameValueSeparator);
    result.insert(result.end(), value.begin(), value.end());
    result.push_back(L'\0');
    placed = true;
  };
  const wchar_t* at = environment.data();
  const wchar_t* const end = at + environment.size();
  while (at < end && *at != L'\0') {
    const wchar_t* const entryEnd = std::find(at, end, L'\0');
    const size_t length = static_cast<size_t>(entryEnd - at);
    const int order = CompareStringOrdinal(at, static_cast<int>(EnvironmentNameLength(at, length)),
                                           name.data(), static_cast<int>(name.size()), TRUE);
    if (!placed && order != CSTR_LESS_THAN) place();
    if (order != CSTR_EQUAL) {
      result.insert(result.end(), at, entryEnd);
      result.push_back(L'\0');
    }
    at = entryEnd + 1;
  }
  if (!placed) place();
  result.push_back(L'\0');
  return result;
}

TJobCalls WindowsJobCalls() {
  return {CreateJobObjectW, AssignProcessToJobObject, QueryInformationJobObject};
}

TChildJob::TChildJob(const TJobCalls& calls)
    : FCalls(calls), FJob(FCalls.Create(nullptr, nullptr)) {}

bool TChildJob::Take(HANDLE process) {
  if (FJob && FCalls.Assign(FJob.get(), process)) return true;
  FUntracked = true;
  return false;
}

bool TChildJob::MayStillRun() const {
  if (FUntracked) return true;
  if (!FJob) return false;  // and nothing was started without it
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!FCalls.Query(FJob.get(), JobObjectBasicAccountingInformation, &accounting,
                    sizeof(accounting), nullptr)) {
    return true;
  }
  return accounting.ActiveProcesses != 0;
}

bool ExecuteAndWait(HWND owner, const WideString& file, const char* parameters,
                    const WideString& folder, TChildJob& job, DWORD* exitCode) {
  WideString commandLine = kQuote + file + kQuote;
  if (parameters) commandLine += kBlank + AnsiToWide(parameters);
  std::vector<wchar_t> machine;
  DWORD error = MachineEnvironment(machine);
  PROCESS_INFORMATION started{};
  if (error == ERROR_SUCCESS) {
    std::vector<wchar_t> environment = ChildEnvironment(machine, CurrentEnvironment(), folder);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    // Suspended until it is in the job: what it starts from its first
    // instruction on is then in the job too.
    if (!CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, environment.data(),
                        folder.c_str(), &startup, &started)) {
      error = GetLastError();
    }
  }
  UniqueHandle thread(started.hThread);
  UniqueHandle process(started.hProcess);
  if (error == ERROR_SUCCESS) {
    job.Take(process.get());
    if (ResumeThread(thread.get()) == kResumeFailed) {
      // It has run nothing and started nothing; left suspended, it would
      // keep this program waiting for ever.
      error = GetLastError();
      TerminateProcess(process.get(), error);
    }
  }
  if (error != ERROR_SUCCESS) {
    Application->ShowMessageBox(owner, CannotStartText(file, error), Application->Title(),
                                MB_OK | MB_ICONSTOP);
    return false;
  }
  WaitForProcess(process.get());
  if (exitCode && !GetExitCodeProcess(process.get(), exitCode)) *exitCode = STILL_ACTIVE;
  return true;
}
