// Windows' own DLLs beyond KERNEL32 and the C runtime, which the loader always
// takes from the system folder. A program started from a folder that anyone
// may write to (a Downloads folder, a shared drive) must not let the loader
// find a DLL of the same name there first, so these are never imported
// statically: each function is looked up on first use in a DLL loaded from
// the system folder alone by its full path, and the DLLs that one imports in
// turn are searched for in the system folder first as well. Call the
// functions below instead of the Windows API functions of the same names.
// Each raises Exception when its DLL or the function cannot be had, which on
// a working Windows does not happen. The DLLs stay loaded until the process
// ends, as statically imported ones do.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <ntsecapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wintrust.h>
#include <bcrypt.h>
#include <userenv.h>

#include "SysUtils.h"

// The text of the exception raised when a system DLL, or a function of it,
// cannot be had: the DLL's file name, then the function's name.
inline constexpr char kCannotLoadText[] = "Cannot load %s: %s";

// Restricts this process's DLL search to the system folder, where Windows
// offers SetDefaultDllDirectories (Windows 8, or Windows 7 with its update);
// elsewhere nothing changes, and only the DLLs loaded here come from the
// system folder by their full path. Must run before any other code of the
// program, static initialisers included, so the entry calls it first. True
// when the search was restricted.
bool RestrictDllSearchToSystemFolder();

// The full path of `fileName` in the system folder; empty when Windows does
// not tell that folder.
String SystemFolderPath(const char* fileName);

// How a function of a system DLL is found: the address of `functionName` in
// `dllFileName` ("user32.dll"), or null when either cannot be had. Tests put
// a lookup of their own in place of the real one, before anything is looked
// up, to see what the program does when Windows cannot give a function;
// null puts the real one back. A function once found is kept. Returns the
// lookup that was in place.
using TSystemFunctionLookup = FARPROC (*)(const char* dllFileName, const char* functionName);
TSystemFunctionLookup SetSystemFunctionLookup(TSystemFunctionLookup lookup);

// KERNEL32 is imported statically all the same; what is looked up of it
// here is what a test must be able to answer in Windows' place.
namespace Kernel32 {
BOOL WINAPI ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
// IsWow64Process2 where Windows has it (Windows 10, version 1511, and
// later); null elsewhere, where IsWow64Process must do. Raises nothing.
decltype(&::IsWow64Process2) FindIsWow64Process2();
}  // namespace Kernel32

namespace User32 {
// The system's own default window procedure, for a window class: Windows
// calls a class's procedure from inside its own functions, where nothing may
// be looked up or raised.
WNDPROC DefaultWindowProcedure();
int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR name);
HBRUSH WINAPI GetSysColorBrush(int index);
ATOM WINAPI RegisterClassA(const WNDCLASSA* windowClass);
HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x,
                            int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, LPVOID parameter);
BOOL WINAPI DestroyWindow(HWND window);
BOOL WINAPI ShowWindow(HWND window, int show);
BOOL WINAPI GetMessageA(LPMSG message, HWND window, UINT first, UINT last);
BOOL WINAPI TranslateMessage(const MSG* message);
LRESULT WINAPI DispatchMessageA(const MSG* message);
void WINAPI PostQuitMessage(int exitCode);
DWORD WINAPI CharLowerBuffA(LPSTR text, DWORD length);
DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                         DWORD wakeMask, DWORD flags);
BOOL WINAPI PeekMessageA(LPMSG message, HWND window, UINT first, UINT last, UINT remove);
HWINSTA WINAPI GetProcessWindowStation();
BOOL WINAPI GetUserObjectInformationA(HANDLE object, int index, PVOID information, DWORD length,
                                      LPDWORD needed);
}  // namespace User32

namespace Advapi32 {
LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                             LPDWORD size);
LONG WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LONG WINAPI RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                             LPDWORD size);
LONG WINAPI RegCloseKey(HKEY key);
DWORD WINAPI GetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                             PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                             PSECURITY_DESCRIPTOR* descriptor);
HANDLE WINAPI RegisterEventSourceA(LPCSTR server, LPCSTR source);
BOOL WINAPI ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID user,
                         WORD stringCount, DWORD dataSize, LPCSTR* strings, LPVOID data);
BOOL WINAPI DeregisterEventSource(HANDLE eventLog);
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR* descriptor,
                                                                 PULONG size);
// RtlGenRandom: bytes from the system's random generator.
BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);
BOOL WINAPI OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass,
                                LPVOID information, DWORD length, PDWORD needed);
BOOL WINAPI LookupAccountSidW(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD nameLength,
                              LPWSTR domain, LPDWORD domainLength, PSID_NAME_USE use);
}  // namespace Advapi32

namespace Shell32 {
int WINAPI SHFileOperationA(SHFILEOPSTRUCTA* operation);
HRESULT WINAPI SHGetKnownFolderPath(const KNOWNFOLDERID& folder, DWORD flags, HANDLE token,
                                    PWSTR* path);
}  // namespace Shell32

namespace Ole32 {
void WINAPI CoTaskMemFree(LPVOID memory);
}  // namespace Ole32

namespace Wintrust {
LONG WINAPI WinVerifyTrust(HWND window, GUID* action, LPVOID data);
CRYPT_PROVIDER_DATA* WINAPI WTHelperProvDataFromStateData(HANDLE stateData);
CRYPT_PROVIDER_SGNR* WINAPI WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* providerData,
                                                           DWORD signerIndex, BOOL counterSigner,
                                                           DWORD counterSignerIndex);
}  // namespace Wintrust

namespace Bcrypt {
NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId,
                                            LPCWSTR implementation, ULONG flags);
NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);
NTSTATUS WINAPI BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output,
                                  ULONG outputSize, ULONG* result, ULONG flags);
NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash,
                                 PUCHAR hashObject, ULONG hashObjectSize, PUCHAR secret,
                                 ULONG secretSize, ULONG flags);
NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG inputSize, ULONG flags);
NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG outputSize,
                                 ULONG flags);
NTSTATUS WINAPI BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);
}  // namespace Bcrypt

namespace Userenv {
BOOL WINAPI CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
BOOL WINAPI DestroyEnvironmentBlock(LPVOID environment);
BOOL WINAPI GetUserProfileDirectoryW(HANDLE token, LPWSTR path, LPDWORD length);
}  // namespace Userenv
