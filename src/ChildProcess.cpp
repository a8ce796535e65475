#include "ChildProcess.h"

#include <lmcons.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FolderSecurity.h"
#include "Miscfunctions.h"
#include "SystemLibraries.h"
#include "WinHandles.h"

namespace {

constexpr wchar_t kNameValueSeparator = L'=';
constexpr wchar_t kQuote = L'"';
constexpr wchar_t kBlank = L' ';
constexpr wchar_t kTempVariable[] = L"TEMP";
constexpr wchar_t kTmpVariable[] = L"TMP";
constexpr wchar_t kUserProfileVariable[] = L"USERPROFILE";
constexpr wchar_t kHomeDriveVariable[] = L"HOMEDRIVE";
constexpr wchar_t kHomePathVariable[] = L"HOMEPATH";
constexpr wchar_t kUserNameVariable[] = L"USERNAME";
constexpr wchar_t kUserDomainVariable[] = L"USERDOMAIN";
// Every variable that says who the user is. The machine's block holds its
// own, for no user or for the Default profile, which every new account
// copies; none of them passes, only what UserIdentity finds. Of these it
// finds no value for five, which Windows writes only into the user's own
// hive (Volatile Environment), where the user may write them too:
// SESSIONNAME and CLIENTNAME, the session's connection, which a program asks
// Windows for where it matters (GetSystemMetrics, the session API);
// LOGONSERVER, the server that logged the user on; HOMESHARE, a home share
// from the user's domain account; and USERDNSDOMAIN, that domain's name. A
// server or share of the user's choosing is what they would otherwise give
// an elevated program, and asking the domain for them is no launcher's job.
constexpr const wchar_t* kIdentityVariables[] = {
    kUserNameVariable, kUserDomainVariable, L"USERDNSDOMAIN",   kUserProfileVariable,
    L"APPDATA",        L"LOCALAPPDATA",     kHomeDriveVariable, kHomePathVariable,
    L"HOMESHARE",      L"LOGONSERVER",      L"SESSIONNAME",     L"CLIENTNAME"};
// The user's known folders that setup programs find through the environment,
// as the shell gives them for the token.
const struct {
  const wchar_t* name;
  const KNOWNFOLDERID* folder;
} kKnownFolderVariables[] = {{L"APPDATA", &FOLDERID_RoamingAppData},
                             {L"LOCALAPPDATA", &FOLDERID_LocalAppData}};
// What a profile's path starts with on a drive: its letter and a colon,
// then the delimiter that starts the rest.
constexpr size_t kDriveLength = 2;
constexpr wchar_t kDriveSeparator = L':';
constexpr wchar_t kPathDelimiter = L'\\';
// Room for an account's name or its domain's, which Windows holds to UNLEN
// characters and the NetBIOS or well-known names of domains to far fewer.
constexpr DWORD kAccountNameSize = UNLEN + 1;
// What a 32-bit program on a 64-bit Windows sees.
constexpr wchar_t kArchitectureVariable[] = L"PROCESSOR_ARCHITECTURE";
constexpr wchar_t kNativeArchitectureVariable[] = L"PROCESSOR_ARCHITEW6432";
constexpr wchar_t kThirtyTwoBitArchitecture[] = L"x86";
constexpr struct {
  const wchar_t* name;
  const wchar_t* thirtyTwoBitName;
} kThirtyTwoBitFolders[] = {{L"ProgramFiles", L"ProgramFiles(x86)"},
                            {L"CommonProgramFiles", L"CommonProgramFiles(x86)"}};
// The variable that lists where a child looks for programs, and where the
// loader looks for DLLs after the system's own folders.
constexpr wchar_t kPathVariable[] = L"Path";
constexpr wchar_t kPathSeparator = L';';
constexpr wchar_t kUncStart[] = L"\\\\";
// What a failed CreateEnvironmentBlock is taken to mean when it sets no
// error of its own.
constexpr DWORD kNoMachineEnvironment = ERROR_ENVVAR_NOT_FOUND;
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

// Calls `visit(entry, length, nameLength)` for each entry of `environment`
// in its order, up to the empty entry that ends it; stops where `visit`
// gives true.
template <class Visit>
void ForEachEntry(const std::vector<wchar_t>& environment, Visit visit) {
  const wchar_t* at = environment.data();
  const wchar_t* const end = at + environment.size();
  while (at < end && *at != L'\0') {
    const wchar_t* const entryEnd = std::find(at, end, L'\0');
    const size_t length = static_cast<size_t>(entryEnd - at);
    if (visit(at, length, EnvironmentNameLength(at, length))) return;
    at = entryEnd + 1;
  }
}

int CompareNames(const wchar_t* a, size_t aLength, const wchar_t* b, size_t bLength) {
  return CompareStringOrdinal(a, static_cast<int>(aLength), b, static_cast<int>(bLength), TRUE);
}

// The value of `name` in `environment`, whatever the case of either; false
// when it holds no such variable.
bool EnvironmentValue(const std::vector<wchar_t>& environment, const WideString& name,
                      WideString& value) {
  bool found = false;
  ForEachEntry(environment, [&](const wchar_t* entry, size_t length, size_t nameLength) {
    found = nameLength < length &&
            CompareNames(entry, nameLength, name.data(), name.size()) == CSTR_EQUAL;
    if (found) value.assign(entry + nameLength + 1, entry + length);
    return found;
  });
  return found;
}

}  // namespace

std::vector<wchar_t> EnvironmentWith(const std::vector<wchar_t>& environment, const wchar_t* name,
                                     const WideString* value) {
  const size_t nameLength = std::char_traits<wchar_t>::length(name);
  std::vector<wchar_t> result;
  result.reserve(environment.size() + nameLength + (value ? value->size() : 0) + 2);
  bool placed = value == nullptr;
  const auto place = [&] {
    result.insert(result.end(), name, name + nameLength);
    result.push_back(kNameValueSeparator);
    result.insert(result.end(), value->begin(), value->end());
    result.push_back(L'\0');
    placed = true;
  };
  ForEachEntry(environment, [&](const wchar_t* entry, size_t length, size_t entryNameLength) {
    const int order = CompareNames(entry, entryNameLength, name, nameLength);
    if (!placed && order != CSTR_LESS_THAN) place();
    if (order != CSTR_EQUAL) {
      result.insert(result.end(), entry, entry + length);
      result.push_back(L'\0');
    }
    return false;
  });
  if (!placed) place();
  result.push_back(L'\0');
  return result;
}

namespace {

// The profile folder of the token's user, from the machine's profile list.
bool ProfileFolder(HANDLE token, WideString& path) {
  DWORD length = 0;
  Userenv::GetUserProfileDirectoryW(token, nullptr, &length);
  if (length == 0) return false;
  path.assign(length, L'\0');
  if (!Userenv::GetUserProfileDirectoryW(token, path.data(), &length)) return false;
  path.resize(std::char_traits<wchar_t>::length(path.c_str()));
  return !path.empty();
}

struct TTaskMemoryDeleter {
  void operator()(wchar_t* memory) const { Ole32::CoTaskMemFree(memory); }
};

// The known folder `folder` of the token's user, as the shell gives it; its
// path even where the folder does not exist yet, as the user's own
// environment would name it.
bool KnownFolder(const KNOWNFOLDERID& folder, HANDLE token, WideString& path) {
  wchar_t* found = nullptr;
  const HRESULT result = Shell32::SHGetKnownFolderPath(folder, KF_FLAG_DONT_VERIFY, token, &found);
  // The shell's memory, which the shell may give even where it fails.
  const std::unique_ptr<wchar_t, TTaskMemoryDeleter> owned(found);
  if (!SUCCEEDED(result) || !found || !*found) return false;
  path = found;
  return true;
}

// The account name and domain of the token's user, from its SID.
bool TokenAccount(HANDLE token, WideString& name, WideString& domain) {
  // The user's SID follows the TOKEN_USER that points to it.
  alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof user;
  wchar_t nameText[kAccountNameSize];
  DWORD nameLength = kAccountNameSize;
  wchar_t domainText[kAccountNameSize];
  DWORD domainLength = kAccountNameSize;
  SID_NAME_USE use;
  if (!Advapi32::GetTokenInformation(token, TokenUser, user, size, &size) ||
      !Advapi32::LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(user)->User.Sid, nameText,
                                   &nameLength, domainText, &domainLength, &use)) {
    return false;
  }
  name.assign(nameText, nameLength);
  domain.assign(domainText, domainLength);
  return nameLength != 0;
}

struct TEnvironmentBlockDeleter {
  void operator()(void* block) const { Userenv::DestroyEnvironmentBlock(block); }
};

// Whether `path` names a folder from a drive's root or a share, rather than
// from wherever a program stands.
bool IsFullPath(const WideString& path) {
  if (path.compare(0, std::char_traits<wchar_t>::length(kUncStart), kUncStart) == 0) return true;
  return path.size() > kDriveLength && path[kDriveLength - 1] == kDriveSeparator &&
         path[kDriveLength] == kPathDelimiter;
}

WideString WithoutTrailingDelimiter(const WideString& path) {
  // A drive's root keeps its delimiter.
  size_t length = path.size();
  while (length > kDriveLength + 1 && path[length - 1] == kPathDelimiter) --length;
  return path.substr(0, length);
}

// A folder of Windows' own, as `length`, the answer of GetWindowsDirectoryW
// or GetSystemDirectoryW, tells it in `buffer`; empty where it does not.
WideString SystemFolder(const wchar_t* buffer, UINT length) {
  return length != 0 && length < MAX_PATH ? WideString(buffer, length) : WideString();
}

bool SameFolder(const WideString& a, const WideString& b) {
  const WideString first = WithoutTrailingDelimiter(a);
  const WideString second = WithoutTrailingDelimiter(b);
  return !first.empty() &&
         CompareStringOrdinal(first.data(), static_cast<int>(first.size()), second.data(),
                              static_cast<int>(second.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool OnlyAdministratorsChange(const WideString& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  const UniqueHandle opened = OpenFolderItself(folder);
  if (!opened) return false;
  const TFolderSecurity security(opened.get());
  return security.Error() == ERROR_SUCCESS &&
         !LetsOthersWrite(security.Owner(), security.Dacl(), TAceScope::kFolderItself,
                          kFolderWriteRights);
}

std::vector<wchar_t> WithAdministratorsPath(const std::vector<wchar_t>& environment,
                                            TFolderJudge mayStay) {
  WideString path;
  if (!EnvironmentValue(environment, kPathVariable, path)) return environment;
  wchar_t windowsFolder[MAX_PATH];
  wchar_t systemFolder[MAX_PATH];
  const WideString systemFolders[] = {
      SystemFolder(windowsFolder, GetWindowsDirectoryW(windowsFolder, MAX_PATH)),
      SystemFolder(systemFolder, GetSystemDirectoryW(systemFolder, MAX_PATH))};
  WideString kept;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(kPathSeparator, start);
    if (end == WideString::npos) end = path.size();
    const WideString entry = path.substr(start, end - start);
    start = end + 1;
    const bool windowsOwn =
        std::any_of(std::begin(systemFolders), std::end(systemFolders),
                    [&](const WideString& folder) { return SameFolder(entry, folder); });
    if (!windowsOwn && (!IsFullPath(entry) || !mayStay(entry))) continue;
    if (!kept.empty()) kept += kPathSeparator;
    kept += entry;
  }
  return EnvironmentWith(environment, kPathVariable, &kept);
}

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

std::vector<TEnvironmentVariable> UserIdentity() {
  std::vector<TEnvironmentVariable> identity;
  // SHGetKnownFolderPath impersonates the token's user.
  UniqueHandle token;
  if (!Advapi32::OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_IMPERSONATE,
                                  token.put())) {
    return identity;
  }
  WideString value;
  if (ProfileFolder(token.get(), value)) {
    identity.push_back({kUserProfileVariable, value});
    // As Windows sets them for a profile on a drive ("C:" and
    // "\Users\anna"); a profile on a share has no drive to give.
    if (value.size() > kDriveLength && value[kDriveLength - 1] == kDriveSeparator &&
        value[kDriveLength] == kPathDelimiter) {
      identity.push_back({kHomeDriveVariable, value.substr(0, kDriveLength)});
      identity.push_back({kHomePathVariable, value.substr(kDriveLength)});
    }
  }
  for (const auto& known : kKnownFolderVariables) {
    if (KnownFolder(*known.folder, token.get(), value)) identity.push_back({known.name, value});
  }
  WideString domain;
  if (TokenAccount(token.get(), value, domain)) {
    identity.push_back({kUserNameVariable, value});
    identity.push_back({kUserDomainVariable, domain});
  }
  return identity;
}

std::vector<wchar_t> ThirtyTwoBitEnvironment(const std::vector<wchar_t>& environment,
                                             const wchar_t* native) {
  const WideString x86 = kThirtyTwoBitArchitecture;
  const WideString nativeName = native;
  std::vector<wchar_t> result =
      EnvironmentWith(EnvironmentWith(environment, kArchitectureVariable, &x86),
                      kNativeArchitectureVariable, &nativeName);
  WideString value;
  for (const auto& folder : kThirtyTwoBitFolders) {
    if (EnvironmentValue(environment, folder.thirtyTwoBitName, value)) {
      result = EnvironmentWith(result, folder.name, &value);
    }
  }
  return result;
}

const wchar_t* Wow64NativeArchitecture() {
  USHORT machine = IMAGE_FILE_MACHINE_UNKNOWN;
  if (const auto isWow64Process2 = Kernel32::FindIsWow64Process2()) {
    // A process that WOW64 does not run is told IMAGE_FILE_MACHINE_UNKNOWN.
    USHORT process = IMAGE_FILE_MACHINE_UNKNOWN;
    if (!isWow64Process2(GetCurrentProcess(), &process, &machine) ||
        process == IMAGE_FILE_MACHINE_UNKNOWN) {
      return nullptr;
    }
  } else {
    BOOL wow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) return nullptr;
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    switch (system.wProcessorArchitecture) {
      case PROCESSOR_ARCHITECTURE_AMD64:
        machine = IMAGE_FILE_MACHINE_AMD64;
        break;
      case PROCESSOR_ARCHITECTURE_ARM64:
        machine = IMAGE_FILE_MACHINE_ARM64;
        break;
      case PROCESSOR_ARCHITECTURE_IA64:
        machine = IMAGE_FILE_MACHINE_IA64;
        break;
      default:
        return nullptr;
    }
  }
  // The native architectures that run 32-bit programs under WOW64, as
  // PROCESSOR_ARCHITECTURE names them.
  switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64:
      return L"AMD64";
    case IMAGE_FILE_MACHINE_ARM64:
      return L"ARM64";
    case IMAGE_FILE_MACHINE_IA64:
      return L"IA64";
    default:
      return nullptr;
  }
}

TOutcome<> MachineEnvironment(std::vector<wchar_t>& environment) {
  void* block = nullptr;
  SetLastError(ERROR_SUCCESS);
  if (!Userenv::CreateEnvironmentBlock(&block, nullptr, FALSE)) {
    const DWORD error = GetLastError();
    return Failed(error != ERROR_SUCCESS ? error : kNoMachineEnvironment);
  }
  const std::unique_ptr<void, TEnvironmentBlockDeleter> owned(block);
  environment = CopyOfBlock(static_cast<const wchar_t*>(block));
  // Windows adjusts a child's environment only where its bitness differs
  // from its parent's: a 32-bit child of this 32-bit process would see the
  // native machine's variables as they stand in the block.
  if (const wchar_t* native = Wow64NativeArchitecture()) {
    environment = ThirtyTwoBitEnvironment(environment, native);
  }
  return {};
}

std::vector<wchar_t> ChildEnvironment(const std::vector<wchar_t>& machine,
                                      const std::vector<TEnvironmentVariable>& identity,
                                      const WideString& folder) {
  std::vector<wchar_t> environment = machine;
  for (const wchar_t* name : kIdentityVariables) {
    environment = EnvironmentWith(environment, name, nullptr);
  }
  for (const TEnvironmentVariable& variable : identity) {
    environment = EnvironmentWith(environment, variable.name, &variable.value);
  }
  // Setup programs write their helpers to TEMP and load DLLs from there: it
  // must be a folder that only administrators can change, like the one the
  // child runs in.
  return EnvironmentWith(EnvironmentWith(environment, kTempVariable, &folder), kTmpVariable,
                         &folder);
}

TJobCalls WindowsJobCalls() {
  return {CreateJobObjectW, SetInformationJobObject, AssignProcessToJobObject,
          ResumeThread,     TerminateProcess,        QueryInformationJobObject};
}

TChildJob::TChildJob(const TJobCalls& calls)
    : FCalls(calls), FJob(FCalls.Create(nullptr, nullptr)) {
  if (!FJob) return;
  // A program that asks to leave the job may: before the job, setups
  // started their helpers so, and a helper outside it no longer counts.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  FCalls.SetInformation(FJob.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
}

TOutcome<> TChildJob::Start(HANDLE process, HANDLE thread) {
  if (!FJob || !FCalls.Assign(FJob.get(), process)) FUntracked = true;
  if (FCalls.Resume(thread) != kResumeFailed) return {};
  // It has run nothing and started nothing; left suspended, it would keep
  // this program waiting for ever. Ended, it is waited for, since Windows
  // ends a process after it was told to, so that the job no longer counts
  // it by the time it is asked.
  const DWORD error = GetLastError();
  FCalls.Terminate(process, error);
  WaitForSingleObject(process, INFINITE);
  return Failed(error);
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

TOutcome<> ExecuteAndWait(const WideString& file, const char* parameters, const WideString& folder,
                          TChildJob& job, DWORD* exitCode) {
  WideString commandLine = kQuote + file + kQuote;
  if (parameters) commandLine += kBlank + AnsiToWide(parameters);
  std::vector<wchar_t> machine;
  const TOutcome<> built = MachineEnvironment(machine);
  if (!built.Ok()) return built;
  std::vector<wchar_t> environment =
      ChildEnvironment(WithAdministratorsPath(machine), UserIdentity(), folder);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION started{};
  // Suspended until it is in the job: what it starts from its first
  // instruction on is then in the job too.
  if (!CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, environment.data(),
                      folder.c_str(), &startup, &started)) {
    return Failed(GetLastError());
  }
  const UniqueHandle thread(started.hThread);
  const UniqueHandle process(started.hProcess);
  const TOutcome<> running = job.Start(process.get(), thread.get());
  if (!running.Ok()) return running;
  WaitForProcess(process.get());
  if (exitCode && !GetExitCodeProcess(process.get(), exitCode)) *exitCode = STILL_ACTIVE;
  return {};
}
