// Stands in for the unpacked setup program: records how it was started and
// runs long enough that a caller which does not wait for it is caught.
#include <windows.h>

#include "record.h"

namespace {
constexpr DWORD kRunTimeMs = 1000;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const e2e::RecordWriter record(e2e::kSetupRecordPrefix);
  record.AddStartFacts();
  Sleep(kRunTimeMs);
  record.Add(e2e::key::kEnd, std::to_string(e2e::Now()));
  return 0;
}
