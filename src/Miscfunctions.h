// Small shell and text routines.
#pragma once

#include <memory>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"

// Cuts `text` at every occurrence of `delimiter` into a new list, which the
// caller owns. k occurrences give k + 1 items; every item but the last is
// trimmed; a delimiter at either end or twice in a row gives an empty item.
// An empty delimiter gives the text unchanged as the only item. Never null,
// never empty.
std::unique_ptr<TStringList> SplitText(const String& text, const String& delimiter);

#ifdef _WIN32
#include <windows.h>

// How GetWindowsDirectoryA is called; another answer can stand in for it in
// tests.
using TGetWindowsDirectory = UINT(WINAPI*)(LPSTR buffer, UINT size);

// The Windows directory, as `getWindowsDirectory` tells it, without a
// trailing backslash: C:\WINDOWS, or C: when Windows lies in a drive's root.
// Empty when Windows does not tell it, or its path does not fit in 255
// characters.
String GetWindowsFolder(TGetWindowsDirectory getWindowsDirectory = GetWindowsDirectoryA);

// Runs the shell file operation `operation` (FO_DELETE, FO_COPY, ...) on the
// file `fileName` found in `folder` alone, with no confirmation and no
// progress window; with `destination` as the target when one is given.
// True on success, and when there is no such file in `folder` (the shell is
// then not asked; a folder of that name counts as no file and is left
// alone); false when the shell operation fails. The shell may itself show
// the user why it failed, where the application can show boxes.
bool ShellFileOperation(UINT operation, const char* folder, const char* fileName,
                        const char* destination);

// ANSI text as UTF-16, the way the ANSI functions of Windows convert it.
WideString AnsiToWide(const String& text);

// What a stop box says when the program `file` (a full path) could not be
// started or made ready to start, for the Windows error `error`: its file
// name and Windows' own text for the error, as in "Cannot start
// VarnSetup.exe: The system cannot find the file specified." A "%1" in
// Windows' text stands for the file's name. Where Windows has no text for the
// error, its number.
String CannotStartText(const WideString& file, DWORD error);

// The same for a file that could not be removed: "Cannot remove
// VarnSetup.exe: " and Windows' text.
String CannotRemoveText(const WideString& file, DWORD error);

// Starts the program `file` (a full path) itself, with no shell, file
// association or zone check in between: as `file` "parameters" on its command
// line (the file quoted; parameters in the ANSI code page, or none for null),
// shown normally, inheriting no handle, with `folder` as its current folder,
// and with ChildEnvironment(the machine's environment, this process's,
// `folder`) as its environment. Returns once it has ended (see
// WaitForProcess), with its exit code in `exitCode` when one is given
// (STILL_ACTIVE should Windows not tell it). When it cannot be started, the
// machine's environment included, says why through the application's box
// entry (a stop box owned by `owner`, captioned with the application's
// title; see CannotStartText) and returns false.
bool ExecuteAndWait(HWND owner, const WideString& file, const char* parameters,
                    const WideString& folder, DWORD* exitCode = nullptr);

// The environment block `environment` with `name` set to `value`, the names
// kept in the order Windows keeps them (sorted, ignoring case); any other
// entry of that name, in any case, is replaced.
std::vector<wchar_t> EnvironmentWith(const std::vector<wchar_t>& environment,
                                     const WideString& name, const WideString& value);

// This process's environment block as it stands, terminating empty entry
// included.
std::vector<wchar_t> CurrentEnvironment();

// What a child is started with: `machine` (the system's variables, as
// Windows builds them for no user); over it each variable that says who the
// user is (USERNAME, USERDOMAIN, USERDNSDOMAIN, USERPROFILE, APPDATA,
// LOCALAPPDATA, HOMEDRIVE, HOMEPATH, HOMESHARE, LOGONSERVER, SESSIONNAME,
// CLIENTNAME) that `own` holds, as `own` holds it; over both TEMP and TMP,
// set to `folder`. Nothing else of `own` passes, whatever its name: this
// process's environment was built from the user's registry hive, which the
// user may write without a prompt. Sorted as EnvironmentWith keeps it.
std::vector<wchar_t> ChildEnvironment(const std::vector<wchar_t>& machine,
                                      const std::vector<wchar_t>& own, const WideString& folder);

// The system's environment as Windows builds it for no user
// (CreateEnvironmentBlock without a token, inheriting nothing), terminating
// empty entry included, in `environment`. ERROR_SUCCESS, or Windows' reason
// why it could not be built.
DWORD MachineEnvironment(std::vector<wchar_t>& environment);

// Removes `folder` and everything in it, never following a link or junction
// found inside (the link itself goes). What cannot be removed now, such as a
// file that a process still holds open, is recorded for removal when Windows
// next starts (MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT), the folder after
// what it holds. True when everything went now.
bool RemoveFolderTree(const WideString& folder);

// Removes the file at `path` (a full path), read-only or not; ERROR_SUCCESS,
// also when there is nothing at `path`, or a folder, which is left alone.
// Otherwise Windows' error, such as a sharing violation while another
// process holds the file without sharing its deletion; the file then keeps
// its attributes.
DWORD RemoveFileAnyway(const WideString& path);

// Returns once `process` (any waitable handle) is signalled, without a time
// limit and without using the processor while nothing happens. Meanwhile it
// answers the messages that other threads send to this thread's windows,
// so that a child broadcasting to every window is not kept waiting; it
// dispatches no posted message and takes none off the queue.
void WaitForProcess(HANDLE process);

// How SearchPathA is called; another search can stand in for it in tests.
using TSearchPath = DWORD(WINAPI*)(LPCSTR path, LPCSTR fileName, LPCSTR extension,
                                   DWORD bufferLength, LPSTR buffer, LPSTR* filePart);

// The full path of `fileName` in `folder` alone, as `search` finds it;
// empty when it is not there, or when the path outgrew the buffer on every
// one of a few attempts.
String SearchFolder(const char* folder, const char* fileName, TSearchPath search = SearchPathA);
#endif
