/*
 * Forwards calls to Windows functions whose DLLs are loaded at run time from the system folder. A
 * forwarding function expands SYSTEM_FUNCTION, which keeps the found address in a static of that
 * function. While that static is null, Find asks the lookup held in gLookup; the real one,
 * SystemFunction, goes through Module, which loads the DLL from the path SystemFolderPath builds.
 * A failed lookup raises Exception before anything is stored, so the next call tries again.
 * Failures of the Windows function itself are not raised: they reach the caller in its own result.
 */
#include "SystemLibraries.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

// Find uses the value as an index into kDllFileNames, so a new DLL needs its entry at the same
// place in both lists: Shell32 is 3, and kDllFileNames[3] is "shell32.dll". SYSTEM_FUNCTION puts
// its first argument after TSystemDll::, so these names are also what the forwarding functions
// write.
enum class TSystemDll { Kernel32, User32, Advapi32, Shell32, Wintrust, Bcrypt, Userenv, Ole32 };

constexpr char kKernel32[] = "kernel32.dll";
// In the order of TSystemDll.
constexpr const char* kDllFileNames[] = {kKernel32,     "user32.dll",   "advapi32.dll",
                                         "shell32.dll", "wintrust.dll", "bcrypt.dll",
                                         "userenv.dll", "ole32.dll"};
constexpr char kSetDefaultDllDirectories[] = "SetDefaultDllDirectories";
constexpr char kPathDelimiter = '\\';

// Loaded once and never freed: the application's window is destroyed by a
// static destructor, whose turn may come after any of this file's. Null when
// the DLL cannot be loaded. Two threads that race here load the DLL twice,
// which only counts one reference more.
HMODULE Module(const char* fileName) {
  // One slot for each name in kDllFileNames, at the same index. Null stands both for a DLL not
  // asked for yet and for one that failed to load.
  static std::atomic<HMODULE> modules[std::size(kDllFileNames)] = {};
  size_t index = 0;
  // The comparison is of text and case-sensitive, so callers must spell a name just as the table
  // does.
  while (index < std::size(kDllFileNames) && std::strcmp(kDllFileNames[index], fileName) != 0) {
    ++index;
  }
  // A name outside the table is refused without a load. With eight names the loop then ends at
  // index 8, one past the last slot, so this must come before the slot is read.
  if (index == std::size(kDllFileNames)) return nullptr;
  HMODULE module = modules[index].load(std::memory_order_relaxed);
  if (!module) {
    // By full path even where the search is restricted: one way on every
    // Windows, and no search at all for the DLL itself. Where the search
    // cannot be restricted (Windows 7 without SetDefaultDllDirectories), a
    // DLL loaded by path alone still has its own imports searched for in the
    // program's folder first, wintrust's crypt32 and msasn1 among them, which
    // are not Known DLLs; the altered search starts them in the DLL's own
    // folder, the system folder.
    const String path = SystemFolderPath(fileName);
    // Without a system folder nothing is loaded, and the bare file name is not tried instead,
    // since that would start a search. The altered search also counts on an absolute path.
    if (!path.empty()) {
      module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    // A failed load stores null again, so the slot still reads as not loaded and a later call
    // makes a new attempt.
    modules[index].store(module, std::memory_order_relaxed);
  }
  return module;
}

// The lookup in place by default. For kernel32.dll, already in the process, the load in Module
// just adds a reference. A DLL that cannot be loaded and a function it does not export both give
// null.
FARPROC SystemFunction(const char* dllFileName, const char* functionName) {
  const HMODULE module = Module(dllFileName);
  return module ? GetProcAddress(module, functionName) : nullptr;
}

// Never null, since SetSystemFunctionLookup puts SystemFunction in for a null argument; the
// callers therefore call through it unchecked.
std::atomic<TSystemFunctionLookup> gLookup{SystemFunction};

// The function `name` of `dll`, typed as the Windows headers declare it.
template <class Function>
Function* Find(TSystemDll dll, const char* name) {
  const char* fileName = kDllFileNames[static_cast<size_t>(dll)];
  const FARPROC address = gLookup.load(std::memory_order_relaxed)(fileName, name);
  // Both kinds of failure give the same text, such as "Cannot load user32.dll: MessageBoxA".
  // Raising here leaves SYSTEM_FUNCTION before its store, so the failure is not remembered.
  if (!address) throw Exception(Format(kCannotLoadText, {fileName, name}));
  // Through the generic function pointer type, which any function pointer
  // may be cast to and back.
  return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(address));
}

}  // namespace

// Looks a function up on its first call; the name is written once. Two
// threads that race here find and store the same address; the pointer is
// atomic so that the race is one the language allows, and relaxed since the
// code it points to never changes.
#define SYSTEM_FUNCTION(dll, name)                                    \
  static std::atomic<decltype(&::name)> found{nullptr};               \
  decltype(&::name) function = found.load(std::memory_order_relaxed); \
  if (!function) {                                                    \
    function = Find<decltype(::name)>(TSystemDll::dll, #name);        \
    found.store(function, std::memory_order_relaxed);                 \
  }

// Swaps the lookup in one atomic step and returns the former one, which a test can pass back later
// to restore it. Addresses already kept by forwarding functions are not cleared, so a new lookup
// reaches only functions not yet found, and FindIsWow64Process2, which keeps nothing.
TSystemFunctionLookup SetSystemFunctionLookup(TSystemFunctionLookup lookup) {
  return gLookup.exchange(lookup ? lookup : SystemFunction, std::memory_order_relaxed);
}

// Goes straight to KERNEL32, without Module or gLookup, so a test's lookup has no effect here. It
// raises nothing: a missing module, a missing function and a refusal by Windows all return false.
bool RestrictDllSearchToSystemFolder() {
  // Looked up, not imported: older Windows lacks it, and the program must
  // still start there.
  const HMODULE kernel = GetModuleHandleA(kKernel32);
  if (!kernel) return false;
  const FARPROC address = GetProcAddress(kernel, kSetDefaultDllDirectories);
  if (!address) return false;
  const auto setDefaultDllDirectories = reinterpret_cast<decltype(&::SetDefaultDllDirectories)>(
      reinterpret_cast<void (*)()>(address));
  // With this flag alone, a later load by bare name looks neither in the program's folder nor
  // along PATH.
  return setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
}

String SystemFolderPath(const char* fileName) {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const UINT length = GetSystemDirectoryA(buffer.data(), static_cast<UINT>(buffer.size()));
    // Zero means the call failed. Leaving here also keeps path.back() below from being used on an
    // empty text.
    if (length == 0) return String();
    // On success the length leaves out the terminating zero, so it is always below the buffer
    // size. For the 19 characters of C:\Windows\System32, a buffer of 19 would yield 20, the
    // buffer would grow to 20, and the next round would yield 19 and pass.
    if (length < buffer.size()) {
      String path(buffer.data(), length);
      // Windows ends the folder with a backslash only when it is the root of a drive, so one is
      // usually added.
      if (path.back() != kPathDelimiter) path += kPathDelimiter;
      return path + fileName;
    }
    // Too small: the answer is the size needed, terminating zero included.
    buffer.resize(length);
  }
}

namespace Kernel32 {

BOOL WINAPI ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
  // In the macro, the leading :: picks the Windows declaration instead of this function of the
  // same name. It stands only inside decltype, which is not evaluated, so the program gets no
  // static import from it.
  SYSTEM_FUNCTION(Kernel32, ProcessIdToSessionId);
  return function(processId, sessionId);
}

// Does not go through Find, which would raise: a null address passes through the casts as null,
// and the caller must test for it before calling.
decltype(&::IsWow64Process2) FindIsWow64Process2() {
  // Asked each time: the launcher asks once, and a test's lookup in place
  // of the real one then answers every time.
  const FARPROC address = gLookup.load(std::memory_order_relaxed)(kKernel32, "IsWow64Process2");
  return reinterpret_cast<decltype(&::IsWow64Process2)>(reinterpret_cast<void (*)()>(address));
}

}  // namespace Kernel32

namespace User32 {

// Returns the address instead of calling it, so a failed lookup raises in the code that fills in
// the window class, before any window exists.
WNDPROC DefaultWindowProcedure() {
  SYSTEM_FUNCTION(User32, DefWindowProcA);
  return function;
}

// Can itself raise when user32.dll cannot be had, so code that reports an error through it must be
// ready for an Exception.
int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  SYSTEM_FUNCTION(User32, MessageBoxA);
  return function(owner, text, caption, type);
}

HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR name) {
  SYSTEM_FUNCTION(User32, LoadCursorA);
  return function(instance, name);
}

HBRUSH WINAPI GetSysColorBrush(int index) {
  SYSTEM_FUNCTION(User32, GetSysColorBrush);
  return function(index);
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* windowClass) {
  SYSTEM_FUNCTION(User32, RegisterClassA);
  return function(windowClass);
}

// Windows calls the class's window procedure before this returns, so whatever that procedure
// relies on must be ready beforehand.
HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x,
                            int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, LPVOID parameter) {
  SYSTEM_FUNCTION(User32, CreateWindowExA);
  return function(exStyle, className, windowName, style, x, y, width, height, parent, menu,
                  instance, parameter);
}

// May run during static destruction. The kept address still works then, because the atomic pointer
// has no destructor work to do and Module never frees the DLL.
BOOL WINAPI DestroyWindow(HWND window) {
  SYSTEM_FUNCTION(User32, DestroyWindow);
  return function(window);
}

BOOL WINAPI ShowWindow(HWND window, int show) {
  SYSTEM_FUNCTION(User32, ShowWindow);
  return function(window, show);
}

// The result has three cases despite its type: 0 for WM_QUIT, -1 for an error, otherwise a
// message. A loop that tests only for non-zero would run on after an error.
BOOL WINAPI GetMessageA(LPMSG message, HWND window, UINT first, UINT last) {
  SYSTEM_FUNCTION(User32, GetMessageA);
  return function(message, window, first, last);
}

BOOL WINAPI TranslateMessage(const MSG* message) {
  SYSTEM_FUNCTION(User32, TranslateMessage);
  return function(message);
}

LRESULT WINAPI DispatchMessageA(const MSG* message) {
  SYSTEM_FUNCTION(User32, DispatchMessageA);
  return function(message);
}

void WINAPI PostQuitMessage(int exitCode) {
  SYSTEM_FUNCTION(User32, PostQuitMessage);
  function(exitCode);
}

DWORD WINAPI CharLowerBuffA(LPSTR text, DWORD length) {
  SYSTEM_FUNCTION(User32, CharLowerBuffA);
  return function(text, length);
}

// Input is reported as the index after the last handle: with a count of 2, WAIT_OBJECT_0 + 2 means
// a message is waiting.
DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                         DWORD wakeMask, DWORD flags) {
  SYSTEM_FUNCTION(User32, MsgWaitForMultipleObjectsEx);
  return function(count, handles, milliseconds, wakeMask, flags);
}

BOOL WINAPI PeekMessageA(LPMSG message, HWND window, UINT first, UINT last, UINT remove) {
  SYSTEM_FUNCTION(User32, PeekMessageA);
  return function(message, window, first, last, remove);
}

HWINSTA WINAPI GetProcessWindowStation() {
  SYSTEM_FUNCTION(User32, GetProcessWindowStation);
  return function();
}

BOOL WINAPI GetUserObjectInformationA(HANDLE object, int index, PVOID information, DWORD length,
                                      LPDWORD needed) {
  SYSTEM_FUNCTION(User32, GetUserObjectInformationA);
  return function(object, index, information, length, needed);
}

}  // namespace User32

namespace Advapi32 {

LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  SYSTEM_FUNCTION(Advapi32, RegOpenKeyExA);
  return function(key, subKey, options, access, result);
}

LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                             LPDWORD size) {
  SYSTEM_FUNCTION(Advapi32, RegQueryValueExA);
  return function(key, name, reserved, type, data, size);
}

LONG WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  SYSTEM_FUNCTION(Advapi32, RegOpenKeyExW);
  return function(key, subKey, options, access, result);
}

// The size counts bytes, not characters: a text of 10 characters with its terminating zero takes
// 22.
LONG WINAPI RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                             LPDWORD size) {
  SYSTEM_FUNCTION(Advapi32, RegQueryValueExW);
  return function(key, name, reserved, type, data, size);
}

LONG WINAPI RegCloseKey(HKEY key) {
  SYSTEM_FUNCTION(Advapi32, RegCloseKey);
  return function(key);
}

// The owner, group and list pointers point into the descriptor, so they end with it. The caller
// frees only the descriptor, with LocalFree, as UniqueLocalMemory does.
DWORD WINAPI GetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                             PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                             PSECURITY_DESCRIPTOR* descriptor) {
  SYSTEM_FUNCTION(Advapi32, GetSecurityInfo);
  return function(object, type, information, owner, group, dacl, sacl, descriptor);
}

HANDLE WINAPI RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  SYSTEM_FUNCTION(Advapi32, RegisterEventSourceA);
  return function(server, source);
}

BOOL WINAPI ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID user,
                         WORD stringCount, DWORD dataSize, LPCSTR* strings, LPVOID data) {
  SYSTEM_FUNCTION(Advapi32, ReportEventA);
  return function(eventLog, type, category, eventId, user, stringCount, dataSize, strings, data);
}

BOOL WINAPI DeregisterEventSource(HANDLE eventLog) {
  SYSTEM_FUNCTION(Advapi32, DeregisterEventSource);
  return function(eventLog);
}

// The descriptor is newly allocated and becomes the caller's to free with LocalFree.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR* descriptor,
                                                                 PULONG size) {
  SYSTEM_FUNCTION(Advapi32, ConvertStringSecurityDescriptorToSecurityDescriptorW);
  return function(text, revision, descriptor, size);
}

// The DLL exports the function under this name, which is what the lookup needs. On a false result
// the buffer must not be used as random bytes.
BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length) {
  SYSTEM_FUNCTION(Advapi32, SystemFunction036);
  return function(buffer, length);
}

BOOL WINAPI OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  SYSTEM_FUNCTION(Advapi32, OpenProcessToken);
  return function(process, access, token);
}

BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass,
                                LPVOID information, DWORD length, PDWORD needed) {
  SYSTEM_FUNCTION(Advapi32, GetTokenInformation);
  return function(token, informationClass, information, length, needed);
}

BOOL WINAPI LookupAccountSidW(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD nameLength,
                              LPWSTR domain, LPDWORD domainLength, PSID_NAME_USE use) {
  SYSTEM_FUNCTION(Advapi32, LookupAccountSidW);
  return function(system, sid, name, nameLength, domain, domainLength, use);
}

}  // namespace Advapi32

namespace Shell32 {

int WINAPI SHFileOperationA(SHFILEOPSTRUCTA* operation) {
  SYSTEM_FUNCTION(Shell32, SHFileOperationA);
  return function(operation);
}

// The caller owns the returned path and gives it back through Ole32::CoTaskMemFree.
HRESULT WINAPI SHGetKnownFolderPath(const KNOWNFOLDERID& folder, DWORD flags, HANDLE token,
                                    PWSTR* path) {
  SYSTEM_FUNCTION(Shell32, SHGetKnownFolderPath);
  return function(folder, flags, token, path);
}

}  // namespace Shell32

namespace Ole32 {

void WINAPI CoTaskMemFree(LPVOID memory) {
  SYSTEM_FUNCTION(Ole32, CoTaskMemFree);
  function(memory);
}

}  // namespace Ole32

namespace Wintrust {

LONG WINAPI WinVerifyTrust(HWND window, GUID* action, LPVOID data) {
  SYSTEM_FUNCTION(Wintrust, WinVerifyTrust);
  return function(window, action, data);
}

// The result belongs to the state that WinVerifyTrust keeps, so it must not be used once that
// state is closed.
CRYPT_PROVIDER_DATA* WINAPI WTHelperProvDataFromStateData(HANDLE stateData) {
  SYSTEM_FUNCTION(Wintrust, WTHelperProvDataFromStateData);
  return function(stateData);
}

CRYPT_PROVIDER_SGNR* WINAPI WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* providerData,
                                                           DWORD signerIndex, BOOL counterSigner,
                                                           DWORD counterSignerIndex) {
  SYSTEM_FUNCTION(Wintrust, WTHelperGetProvSignerFromChain);
  return function(providerData, signerIndex, counterSigner, counterSignerIndex);
}

}  // namespace Wintrust

namespace Bcrypt {

NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId,
                                            LPCWSTR implementation, ULONG flags) {
  SYSTEM_FUNCTION(Bcrypt, BCryptOpenAlgorithmProvider);
  return function(algorithm, algorithmId, implementation, flags);
}

NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
  SYSTEM_FUNCTION(Bcrypt, BCryptCloseAlgorithmProvider);
  return function(algorithm, flags);
}

NTSTATUS WINAPI BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output,
                                  ULONG outputSize, ULONG* result, ULONG flags) {
  SYSTEM_FUNCTION(Bcrypt, BCryptGetProperty);
  return function(object, property, output, outputSize, result, flags);
}

// A hash object buffer passed in must stay in place until BCryptDestroyHash has run on the handle.
NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash,
                                 PUCHAR hashObject, ULONG hashObjectSize, PUCHAR secret,
                                 ULONG secretSize, ULONG flags) {
  SYSTEM_FUNCTION(Bcrypt, BCryptCreateHash);
  return function(algorithm, hash, hashObject, hashObjectSize, secret, secretSize, flags);
}

NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG inputSize,
                               ULONG flags) {
  SYSTEM_FUNCTION(Bcrypt, BCryptHashData);
  return function(hash, input, inputSize, flags);
}

NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG outputSize,
                                 ULONG flags) {
  SYSTEM_FUNCTION(Bcrypt, BCryptFinishHash);
  return function(hash, output, outputSize, flags);
}

NTSTATUS WINAPI BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
  SYSTEM_FUNCTION(Bcrypt, BCryptDestroyHash);
  return function(hash);
}

}  // namespace Bcrypt

namespace Userenv {

// The block is Unicode text whatever the program's own character set, and is released with
// DestroyEnvironmentBlock.
BOOL WINAPI CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) {
  SYSTEM_FUNCTION(Userenv, CreateEnvironmentBlock);
  return function(environment, token, inherit);
}

BOOL WINAPI DestroyEnvironmentBlock(LPVOID environment) {
  SYSTEM_FUNCTION(Userenv, DestroyEnvironmentBlock);
  return function(environment);
}

BOOL WINAPI GetUserProfileDirectoryW(HANDLE token, LPWSTR path, LPDWORD length) {
  SYSTEM_FUNCTION(Userenv, GetUserProfileDirectoryW);
  return function(token, path, length);
}

}  // namespace Userenv
