// Stands in for a DLL that someone put, under the name of a system DLL,
// beside the launcher or in its current folder: every process that loads it
// leaves a record naming itself and the planted file. It exports nothing, so
// a program that needed the real DLL's functions would fail to start.
#include <windows.h>

#include <string>

#include "record.h"

namespace {

std::string ModulePath(HMODULE module) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    const std::string dll = ModulePath(self);
    // One record per planted file and process, named after both.
    const std::string prefix =
        std::string(e2e::kPlantedRecordPrefix) + "-" + dll.substr(dll.find_last_of('\\') + 1);
    const e2e::RecordWriter writer(prefix.c_str());
    writer.Add(e2e::key::kModule, ModulePath(nullptr));
    writer.Add(e2e::key::kPlantedDll, dll);
  }
  return TRUE;
}
