// Where the system DLLs that the program looks its functions up in, and the
// DLLs that those import in turn, are loaded from.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <string>

#include "SystemLibraries.h"
#include "process_runner.h"
#include "system_libraries_test_paths.h"
#include "win_util.h"

namespace {

constexpr char kChildSwitch[] = "--system-libraries-child";
constexpr DWORD kChildTimeLimitMs = 30000;
constexpr char kWintrust[] = "wintrust.dll";
constexpr char kWinVerifyTrust[] = "WinVerifyTrust";
// What wintrust imports that is not a Known DLL.
constexpr char kCrypt32[] = "crypt32.dll";
constexpr char kNotLoaded[] = "not loaded";
constexpr char kLoadedBefore[] = "loaded before";

std::string ModulePath(const char* name) {
  const HMODULE module = GetModuleHandleA(name);
  if (!module) return kNotLoaded;
  char path[MAX_PATH] = "";
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  return std::string(path, length);
}

// Loads wintrust through the program's real lookup, without restricting the
// DLL search first, as on a Windows that cannot restrict it, and reports on
// one line each whether wintrust could be had and where crypt32 came from.
int RunChild(const char* report) {
  std::ofstream out(report);
  if (GetModuleHandleA(kCrypt32)) {
    out << kLoadedBefore << "\n";
    return 0;
  }
  const TSystemFunctionLookup real = SetSystemFunctionLookup(nullptr);
  out << (real(kWintrust, kWinVerifyTrust) != nullptr) << "\n" << ModulePath(kCrypt32) << "\n";
  return out ? 0 : 1;
}

std::string Lower(std::string text) {
  CharLowerBuffA(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// A DLL under the name of one that wintrust imports, beside the program
// (where the loader looks first for what a DLL loaded by path alone
// imports): the program still gets wintrust, and wintrust the system's
// crypt32.
TEST(SystemLibraries, ASystemDllTakesItsOwnImportsFromTheSystemFolder) {
  const support::ScopedFolder folder(
      support::JoinPath(support::TempDirectory(), "tquillpak-system-libraries"));
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  const std::string program = support::JoinPath(folder.path(), "program.exe");
  ASSERT_TRUE(CopyFileA(self, program.c_str(), TRUE)) << GetLastError();
  const std::string planted = support::JoinPath(folder.path(), kCrypt32);
  ASSERT_TRUE(CopyFileA(support::ToWindowsPath(kStandInDllPath).c_str(), planted.c_str(), TRUE))
      << GetLastError();
  const std::string report = support::JoinPath(folder.path(), "report.txt");

  const support::ProgramRun run =
      support::RunProgram(program, {.arguments = std::string(kChildSwitch) + " \"" + report + "\"",
                                    .current_dir = folder.path(),
                                    .time_limit_ms = kChildTimeLimitMs});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0u);
  std::ifstream in(report);
  std::string found;
  std::string crypt32;
  std::getline(in, found);
  std::getline(in, crypt32);
  ASSERT_NE(found, kLoadedBefore) << "crypt32 was there before wintrust: this shows nothing";
  EXPECT_EQ(found, "1") << "wintrust could not be had";
  EXPECT_EQ(Lower(crypt32), Lower(SystemFolderPath(kCrypt32)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kChildSwitch) == 0) return RunChild(argv[2]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
