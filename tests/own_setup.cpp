// A setup program of the tests' own, for a tree built around a program that
// is not the demo's: it appends kRanText to the demo log, so that a test can
// tell that this program, and not the demo one, ran.
#include <windows.h>

#include <cstring>

#include "WinHandles.h"
#include "demo_log.h"

namespace {

constexpr char kRanText[] = "own setup program ran\r\n";

enum ExitCode : int { kRecorded = 0, kNotRecorded = 1 };

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  char path[MAX_PATH];
  const DWORD length =
      GetEnvironmentVariableA(support::demo_log::kVariable, path, static_cast<DWORD>(sizeof path));
  if (length == 0 || length >= sizeof path) return kNotRecorded;
  const UniqueHandle file(CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return kNotRecorded;
  DWORD written = 0;
  const DWORD size = static_cast<DWORD>(std::strlen(kRanText));
  const bool ok = WriteFile(file.get(), kRanText, size, &written, nullptr) && written == size;
  return ok ? kRecorded : kNotRecorded;
}
