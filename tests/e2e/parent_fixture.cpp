// Stands in for an elevated 32-bit program that starts another the plain
// way: CreateProcess on the program named by its command tail, with its own
// environment inherited, and waits for it. What that program records is what
// Windows itself gives a child of a 32-bit parent.
#include <windows.h>

#include <string>

#include "record.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // Only on a 64-bit machine does a 32-bit parent run under WOW64, whose
  // environment a child of either bitness is compared with.
  BOOL wow64 = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) return e2e::kParentNotUnderWow64;
  const std::string program = e2e::CommandTail(GetCommandLineA());
  std::string command = "\"" + program + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return e2e::kParentCannotStart;
  }
  const UniqueHandle thread(process.hThread);
  const UniqueHandle child(process.hProcess);
  WaitForSingleObject(child.get(), INFINITE);
  return 0;
}
