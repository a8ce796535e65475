// The launcher's home, made in a scratch folder that stands for the Windows
// folder, and the install lock in it.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <iostream>
#include <memory>
#include <string>

#include "FolderSecurity.h"
#include "LauncherHome.h"
#include "Miscfunctions.h"
#include "WinHandles.h"
#include "link_fixture_paths.h"
#include "scratch_files.h"
#include "win_util.h"

namespace {

constexpr char kHomeName[] = "TQuillpak";
constexpr char kLockName[] = "Install.lock";
// Wine keeps no security descriptor given to a file or folder: it makes one
// up from the Unix owner and permissions, whose owner is the user's own SID.
constexpr char kWineInventsTheOwner[] =
    "Wine names the Unix user as the owner of every folder, so a home that was there is "
    "refused for its owner";

// Reads the owner and DACL of the folder at `path` itself.
THomeRefusal JudgedAsFound(const String& path) {
  const UniqueHandle folder = OpenFolderItself(AnsiToWide(path));
  if (!folder) return THomeRefusal::kNotAFolder;
  const TFolderSecurity security(folder.get());
  EXPECT_EQ(security.Error(), static_cast<DWORD>(ERROR_SUCCESS)) << path;
  return JudgeHome(GetFileAttributesA(path.c_str()), security.Owner(), security.Dacl());
}

TEST(LauncherHome, MadeWhereThereWasNoneOnlyAdministratorsMayChangeIt) {
  const ScratchFolder windows("tqp-home-windows");
  const TOutcome<THomeRefusal> home = MakeHome(AnsiToWide(windows.Path()));
  ASSERT_TRUE(home.Ok()) << home.Error << " " << static_cast<int>(home.Refusal);
  EXPECT_TRUE(
      support::SamePath(WideToAnsi(HomePath(AnsiToWide(windows.Path()))), windows.File(kHomeName)));
  const DWORD attributes = GetFileAttributesA(windows.File(kHomeName).c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "no home was made";
  EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  if (support::UnderWine()) {
    std::cout << kWineInventsTheOwner
              << "; read back: " << support::SecurityText(windows.File(kHomeName)) << "\n";
    return;
  }
  // On Windows the home as read back is one that a second launcher takes.
  EXPECT_EQ(JudgedAsFound(windows.File(kHomeName)), THomeRefusal::kNone)
      << support::SecurityText(windows.File(kHomeName));
  const TOutcome<THomeRefusal> again = MakeHome(AnsiToWide(windows.Path()));
  EXPECT_TRUE(again.Ok()) << again.Error << " " << static_cast<int>(again.Refusal);
}

// What stands in the home's place is opened itself, and judged.
TEST(LauncherHome, OneThatWasThereIsJudgedAsFound) {
  const ScratchFolder windows("tqp-home-found");
  const String place = windows.File(kHomeName);

  ASSERT_TRUE(CreateDirectoryA(place.c_str(), nullptr)) << support::LastErrorText();
  PSECURITY_DESCRIPTOR open = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &open, nullptr));
  const UniqueLocalMemory owned(open);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL everyone = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(open, &present, &everyone, &defaulted));
  ASSERT_EQ(SetNamedSecurityInfoA(const_cast<char*>(place.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, everyone, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  TOutcome<THomeRefusal> home = MakeHome(AnsiToWide(windows.Path()));
  EXPECT_EQ(home.Error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(home.Refusal,
            support::UnderWine() ? THomeRefusal::kOwner : THomeRefusal::kOthersMayWrite)
      << support::SecurityText(place);
  support::RemovePath(place);

  MakeEmptyFile(place);
  home = MakeHome(AnsiToWide(windows.Path()));
  EXPECT_EQ(home.Refusal, THomeRefusal::kNotAFolder);
  EXPECT_FALSE(home.Ok());
  support::RemovePath(place);

  // Where the Windows folder cannot be named, nothing is made, least of
  // all in the root of the drive the launcher stands on.
  home = MakeHome(WideString());
  EXPECT_EQ(home.Error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  home = MakeHome(AnsiToWide(windows.File("missing")));
  EXPECT_EQ(home.Error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// A link or junction in the home's place, to a folder that only
// administrators may change: refused all the same, since what it points to
// can change.
TEST(LauncherHome, ALinkInItsPlaceIsRefused) {
  String windows;
  std::unique_ptr<ScratchFolder> scratch;
  if (support::UnderWine()) {
    windows = support::JoinPath(support::ToWindowsPath(kLinkFixtureFolder), "windows");
    if (!Exists(support::JoinPath(windows, kHomeName))) {
      GTEST_SKIP() << "Wine makes no link, and the test kit carries none; on Windows the test "
                      "makes a junction";
    }
  } else {
    scratch = std::make_unique<ScratchFolder>("tqp-home-link");
    windows = scratch->Path();
    const String outside = scratch->File("outside");
    ASSERT_TRUE(CreateDirectoryA(outside.c_str(), nullptr)) << support::LastErrorText();
    ASSERT_TRUE(MakeJunction(AnsiToWide(scratch->File(kHomeName)), AnsiToWide(outside)))
        << support::LastErrorText();
  }
  const TOutcome<THomeRefusal> home = MakeHome(AnsiToWide(windows));
  EXPECT_EQ(home.Refusal, THomeRefusal::kLink) << home.Error;
  EXPECT_FALSE(home.Ok());
}

TEST(InstallLock, OneHolderAtATimeAndNoneLeftBehind) {
  const ScratchFolder home("tqp-home-lock");
  const WideString path = AnsiToWide(home.Path());
  {
    TInstallLock first;
    const TOutcome<> held = first.Take(path);
    ASSERT_TRUE(held.Ok()) << held.Error;
    TInstallLock second;
    EXPECT_EQ(second.Take(path).Error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  // Let go with its holder, as when the holder's process ends.
  TInstallLock third;
  const TOutcome<> held = third.Take(path);
  EXPECT_TRUE(held.Ok()) << held.Error;
}

// No object of any name, in any namespace, takes the lock; only its file
// does, which only administrators can make in the home.
TEST(InstallLock, TakenByItsFileAlone) {
  const ScratchFolder home("tqp-home-lock-names");
  const UniqueHandle mutex(CreateMutexW(nullptr, TRUE, L"Global\\TQuillpak.Install"));
  ASSERT_TRUE(mutex) << support::LastErrorText();
  {
    TInstallLock lock;
    const TOutcome<> held = lock.Take(AnsiToWide(home.Path()));
    EXPECT_TRUE(held.Ok()) << held.Error;
  }
  support::RemovePath(home.File(kLockName));
  ASSERT_TRUE(CreateDirectoryA(home.File(kLockName).c_str(), nullptr));
  TInstallLock lock;
  const TOutcome<> held = lock.Take(AnsiToWide(home.Path()));
  EXPECT_NE(held.Error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_NE(held.Error, static_cast<DWORD>(ERROR_SHARING_VIOLATION))
      << "a folder in the lock's place is no launcher running";
}

// What a standard user's token can do in the home: make nothing. Windows
// checks a token's groups against the DACL, and with the Administrators
// group only for denying, the user's own SID is granted nothing there.
TEST(LauncherHome, AStandardUsersTokenCanMakeNoEntryInIt) {
  if (support::UnderWine()) {
    GTEST_SKIP() << "Wine keeps no DACL for the home: it lets the Unix user, whom every token "
                    "names, make anything there (seen: both entries made)";
  }
  const ScratchFolder windows("tqp-home-standard-user");
  ASSERT_TRUE(MakeHome(AnsiToWide(windows.Path())).Ok());
  const WideString home = HomePath(AnsiToWide(windows.Path()));
  UniqueHandle process;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, process.put()));
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(administrators);
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
  SID_AND_ATTRIBUTES disabled{administrators, 0};
  UniqueHandle standard;
  ASSERT_TRUE(CreateRestrictedToken(process.get(), DISABLE_MAX_PRIVILEGE, 1, &disabled, 0, nullptr,
                                    0, nullptr, standard.put()))
      << support::LastErrorText();
  ASSERT_TRUE(ImpersonateLoggedOnUser(standard.get())) << support::LastErrorText();
  const WideString file = home + L"\\planted.dll";
  const WideString folder = home + L"\\planted";
  const UniqueHandle planted(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  const DWORD fileError = GetLastError();
  const bool madeFolder = CreateDirectoryW(folder.c_str(), nullptr) != FALSE;
  const DWORD folderError = GetLastError();
  RevertToSelf();
  EXPECT_FALSE(planted) << "a standard user made a file in the home";
  EXPECT_EQ(fileError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(madeFolder) << "a standard user made a folder in the home";
  EXPECT_EQ(folderError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
