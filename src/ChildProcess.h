// How the launcher starts a program and waits for it: the program file
// itself, with no shell, file association or zone check in between, and with
// an environment built from the machine's and the token's rather than from
// this process's, which the user's registry hive shaped; while it waits, it
// answers what other programs send to its windows. And the job that keeps
// what they start together.
#pragma once

#include <windows.h>

#include <vector>

#include "Outcome.h"
#include "SysUtils.h"
#include "WinHandles.h"

// The calls through which TChildJob makes the children's job, puts a child
// in it and lets it run (or ends it, when it cannot run), and asks what
// runs in it, Windows' own by WindowsJobCalls(); a test stands in for them
// to be a Windows on which no job can be made, or a child put in one or
// resumed, or a job asked what runs in it, or on which a process ends some
// time after it was told to, as Windows lets it.
struct TJobCalls {
  decltype(&CreateJobObjectW) Create;
  decltype(&SetInformationJobObject) SetInformation;
  decltype(&AssignProcessToJobObject) Assign;
  decltype(&ResumeThread) Resume;
  decltype(&TerminateProcess) Terminate;
  decltype(&QueryInformationJobObject) Query;
};
TJobCalls WindowsJobCalls();

// The job object that the children run in, and with them every program
// they start, unless that program asks to leave it (CREATE_BREAKAWAY_FROM_JOB,
// which the job allows, as a setup that starts a service's helper may ask:
// such a program is no longer counted). It ends nothing and waits for
// nothing, when it closes or otherwise: a program that a setup leaves
// running is the user's. It only tells whether any of them may still run,
// and so still use the folder they were given.
class TChildJob {
 public:
  // Makes the job; when that fails, every child put in it runs outside it.
  explicit TChildJob(const TJobCalls& calls = WindowsJobCalls());
  TChildJob(const TChildJob&) = delete;
  TChildJob& operator=(const TChildJob&) = delete;

  // Puts `process`, created suspended, into the job, before it has run an
  // instruction and so before it can start anything, then lets it run by
  // resuming `thread`, its first. When it cannot be put in the job (no job
  // was made, or Windows refuses: Windows 7 nests no jobs, and a deployment
  // tool may run this program in a job of its own), it runs all the same,
  // outside, and MayStillRun() is true from then on. ERROR_SUCCESS once it
  // runs; when it cannot be resumed, Windows' reason, and the process has
  // been ended and has ended, so that the job no longer counts it.
  TOutcome<> Start(HANDLE process, HANDLE thread);
  // Whether a program that a child started, or a child itself, may still
  // run: a process of the job still does, a child ran outside the job, or
  // Windows does not tell. False when no child was ever started.
  bool MayStillRun() const;

 private:
  TJobCalls FCalls;
  UniqueHandle FJob;
  bool FUntracked = false;
};

// Starts the program `file` (a full path) itself, with no shell, file
// association or zone check in between: as `file` "parameters" on its command
// line (the file quoted; parameters in the ANSI code page, or none for null),
// shown normally, inheriting no handle, with `folder` as its current folder,
// and with ChildEnvironment(the machine's environment with
// WithAdministratorsPath, UserIdentity(), `folder`) as its environment, in
// `job` (see TChildJob::Start) from its first instruction. Returns once it
// has ended (see WaitForProcess), whatever it left running, with its exit
// code in `exitCode` when one is given (STILL_ACTIVE should Windows not tell
// it). Where it cannot be started, the machine's environment included,
// Windows' reason, and nothing runs.
TOutcome<> ExecuteAndWait(const WideString& file, const char* parameters, const WideString& folder,
                          TChildJob& job, DWORD* exitCode = nullptr);

// Whether the folder `folder` may stay on a child's PATH: a folder of its own
// (not a link or junction) whose owner and DACL let no one but the
// administrators put a file into it or take its security (LetsOthersWrite
// over what applies to the folder itself, kFolderWriteRights in
// FolderSecurity.h); false when that cannot be read. A child that runs with
// an administrator's rights loads DLLs from the folders on its PATH.
bool OnlyAdministratorsChange(const WideString& folder);

// `environment` with its Path holding only the folders that `mayStay`
// (OnlyAdministratorsChange unless a test stands in) lets stay, in their
// order: the Windows folder and the system folder always, which Windows
// searches first anyway; entries that are not full paths (relative ones,
// which a child would look up from wherever it stands, and quoted ones),
// never; empty entries dropped.
using TFolderJudge = bool (*)(const WideString& folder);
std::vector<wchar_t> WithAdministratorsPath(const std::vector<wchar_t>& environment,
                                            TFolderJudge mayStay = OnlyAdministratorsChange);

// The environment block `environment` with `name` set to `*value`, the names
// kept in the order Windows keeps them (sorted, ignoring case); any other
// entry of that name, in any case, is replaced. A null `value` removes the
// variable.
std::vector<wchar_t> EnvironmentWith(const std::vector<wchar_t>& environment, const wchar_t* name,
                                     const WideString* value);

// A variable of an environment: its name and its value.
struct TEnvironmentVariable {
  const wchar_t* name;
  WideString value;
};

// Who the user of this process's token is, as only the system tells it,
// never from this process's environment, which Windows built from text the
// user's account may write (HKCU\Environment, HKCU\Volatile Environment):
// USERPROFILE from the machine's profile list (GetUserProfileDirectoryW),
// HOMEDRIVE and HOMEPATH as that path's drive and the rest; APPDATA and
// LOCALAPPDATA as the shell gives them for the token (SHGetKnownFolderPath);
// USERNAME and USERDOMAIN from the token's user SID (LookupAccountSidW). A
// variable whose call fails is missing; for SYSTEM the same calls give the
// system's profile and name. In that order.
std::vector<TEnvironmentVariable> UserIdentity();

// What a child is started with: `machine` (the system's variables, as
// Windows builds it for no user) without any variable that says who the user
// is (USERNAME, USERDOMAIN, USERDNSDOMAIN, USERPROFILE, APPDATA,
// LOCALAPPDATA, HOMEDRIVE, HOMEPATH, HOMESHARE, LOGONSERVER, SESSIONNAME,
// CLIENTNAME); over it `identity` (see UserIdentity); over both TEMP and
// TMP, set to `folder`. Sorted as EnvironmentWith keeps it.
std::vector<wchar_t> ChildEnvironment(const std::vector<wchar_t>& machine,
                                      const std::vector<TEnvironmentVariable>& identity,
                                      const WideString& folder);

// `environment` as a 32-bit program sees it on a 64-bit Windows whose
// processor architecture is `native` ("AMD64", "ARM64"), as Windows gives it
// to a 32-bit program that a 64-bit one starts: PROCESSOR_ARCHITECTURE is
// x86 and PROCESSOR_ARCHITEW6432 the native one; ProgramFiles and
// CommonProgramFiles take the values of ProgramFiles(x86) and
// CommonProgramFiles(x86), where the block has them; ProgramW6432 and
// CommonProgramW6432 stay native.
std::vector<wchar_t> ThirtyTwoBitEnvironment(const std::vector<wchar_t>& environment,
                                             const wchar_t* native);

// The native processor architecture as PROCESSOR_ARCHITECTURE names it
// ("AMD64", "ARM64"), when this process is a 32-bit one under WOW64; null
// otherwise, or where the architecture has no such name here.
const wchar_t* Wow64NativeArchitecture();

// The system's environment as Windows builds it for no user
// (CreateEnvironmentBlock without a token, inheriting nothing), as a program
// of this process's bitness sees it (ThirtyTwoBitEnvironment under WOW64),
// terminating empty entry included, in `environment`; or Windows' reason
// why it could not be built.
TOutcome<> MachineEnvironment(std::vector<wchar_t>& environment);

// Returns once `process` (any waitable handle) is signalled, without a time
// limit and without using the processor while nothing happens. Meanwhile it
// answers the messages that other threads send to this thread's windows,
// so that a child broadcasting to every window is not kept waiting; it
// dispatches no posted message and takes none off the queue. Returns at once
// too when the wait fails (a handle that cannot be waited for, or one closed
// meanwhile), which the caller cannot tell from the end: one that must know
// asks the process afterwards, as ExecuteAndWait reads STILL_ACTIVE for the
// exit code of a process that still runs.
void WaitForProcess(HANDLE process);
