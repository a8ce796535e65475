// The launcher's shell routines, on real files in a scratch folder.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <iostream>
#include <string>
#include <vector>

#include "Miscfunctions.h"
#include "WinHandles.h"
#include "recycle_bin.h"
#include "scratch_files.h"
#include "win_util.h"

namespace {

constexpr char kFileName[] = "VarnSetup.exe";

TEST(GetWindowsFolder, IsTheWindowsDirectoryWithoutTrailingBackslash) {
  const String windows = support::WindowsDirectory();
  ASSERT_GT(windows.size(), 3u) << "these tests need Windows outside a drive's root";
  EXPECT_EQ(GetWindowsFolder(), windows);
  EXPECT_NE(GetWindowsFolder().back(), '\\');
}

// What the stand-in for GetWindowsDirectoryA tells; nullptr: it fails.
const char* gWindowsFolder = nullptr;

// Answers as Windows does: the folder's length when the folder fits the
// buffer with its terminating zero, else the room it needs, zero included.
UINT WINAPI TellsWindowsFolder(LPSTR buffer, UINT size) {
  if (gWindowsFolder == nullptr) return 0;
  const UINT length = static_cast<UINT>(lstrlenA(gWindowsFolder));
  if (length >= size) return length + 1;
  lstrcpyA(buffer, gWindowsFolder);
  return length;
}

TEST(GetWindowsFolder, DropsOnlyADriveRootsBackslashAndGivesNothingThatDoesNotFit) {
  // The routine asks for at most 255 characters with the terminating zero.
  constexpr size_t kLongestFolder = 254;
  const std::string root = "C:\\";
  const std::string longest = root + std::string(kLongestFolder - root.size(), 'w');
  const std::string too_long = longest + "w";
  const struct {
    const char* name;
    const char* told;
    std::string expected;
  } kCases[] = {
      {"a drive's root", "C:\\", "C:"},
      {"a folder below the root", "C:\\WINDOWS", "C:\\WINDOWS"},
      {"a folder at the buffer's limit", longest.c_str(), longest},
      {"a folder longer than the buffer", too_long.c_str(), ""},
      {"no answer", nullptr, ""},
  };
  for (const auto& c : kCases) {
    gWindowsFolder = c.told;
    EXPECT_EQ(GetWindowsFolder(TellsWindowsFolder), c.expected) << c.name;
  }
  gWindowsFolder = nullptr;
}

TEST(ShellFileOperation, DeletesTheFileFoundInTheFolderForGood) {
  const ScratchFolder folder("tquillpak-shell-delete");
  const String path = folder.File(kFileName);
  const support::ScopedTrashSweep trash(path);
  MakeEmptyFile(path);
  EXPECT_TRUE(ShellFileOperation(FO_DELETE, folder.Path().c_str(), kFileName, nullptr));
  EXPECT_FALSE(Exists(path));
  // Not into the recycle bin: under Wine, that is the Linux user's trash.
  EXPECT_EQ(support::RecycledFrom(path), std::vector<std::string>());
  EXPECT_EQ(support::TrashedFrom(path), std::vector<std::string>());
}

TEST(ShellFileOperation, MissingFileIsSuccessAndLooksInThatFolderOnly) {
  const ScratchFolder folder("tquillpak-shell-empty");
  const ScratchFolder elsewhere("tquillpak-shell-elsewhere");
  MakeEmptyFile(elsewhere.File(kFileName));
  // The current folder is one a search could otherwise look in.
  char previous[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, previous);
  SetCurrentDirectoryA(elsewhere.Path().c_str());
  const bool result = ShellFileOperation(FO_DELETE, folder.Path().c_str(), kFileName, nullptr);
  SetCurrentDirectoryA(previous);
  EXPECT_TRUE(result);
  EXPECT_TRUE(Exists(elsewhere.File(kFileName)));
}

TEST(ShellFileOperation, LeavesAFolderOfThatNameAndItsContentAlone) {
  static constexpr struct {
    const char* name;
    DWORD attributes;
    bool everywhere;  // else only where the platform keeps it on a folder
  } kCases[] = {
      {"plain", 0, true},
      {"hidden", FILE_ATTRIBUTE_HIDDEN, true},
      {"system", FILE_ATTRIBUTE_SYSTEM, false},
      {"read-only", FILE_ATTRIBUTE_READONLY, false},
  };
  for (const auto& c : kCases) {
    const ScratchFolder folder("tquillpak-shell-folder");
    const String named = folder.File(kFileName);
    ASSERT_TRUE(CreateDirectoryA(named.c_str(), nullptr));
    const String inside = named + "\\keep.txt";
    MakeEmptyFile(inside);
    ASSERT_TRUE(SetFileAttributesA(named.c_str(),
                                   c.attributes == 0 ? FILE_ATTRIBUTE_NORMAL : c.attributes));
    const DWORD kept = GetFileAttributesA(named.c_str()) & c.attributes;
    if (kept != c.attributes) {
      if (c.everywhere || !support::UnderWine()) {
        ADD_FAILURE() << "a " << c.name << " folder cannot be made here";
        continue;
      }
      // Wine keeps no read-only attribute on a folder: the case then runs
      // on a plain folder.
      std::cout << "Wine dropped the " << c.name << " attribute from the folder\n";
    }
    const bool result = ShellFileOperation(FO_DELETE, folder.Path().c_str(), kFileName, nullptr);
    const bool folder_stayed = Exists(named);
    const bool content_stayed = Exists(inside);
    // A read-only folder would outlive the scratch folder's removal.
    SetFileAttributesA(named.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(result) << c.name;
    EXPECT_TRUE(folder_stayed) << "the " << c.name << " folder was removed";
    EXPECT_TRUE(content_stayed) << "what the " << c.name << " folder held was removed";
  }
}

TEST(ShellFileOperation, CopiesToADestinationAndLeavesItsAttributesNormal) {
  const ScratchFolder folder("tquillpak-shell-copy");
  MakeEmptyFile(folder.File(kFileName));
  ASSERT_TRUE(SetFileAttributesA(folder.File(kFileName).c_str(), FILE_ATTRIBUTE_READONLY));
  const String destination = folder.File("copy.exe");
  EXPECT_TRUE(ShellFileOperation(FO_COPY, folder.Path().c_str(), kFileName, destination.c_str()));
  // The shell's copy keeps the source's read-only attribute; the routine
  // clears it. (Windows then reports FILE_ATTRIBUTE_NORMAL, Wine
  // FILE_ATTRIBUTE_ARCHIVE: both without FILE_ATTRIBUTE_READONLY.)
  const DWORD attributes = GetFileAttributesA(destination.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
  SetFileAttributesA(folder.File(kFileName).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(ShellFileOperation, FailureOfTheShellIsReported) {
  const ScratchFolder folder("tquillpak-shell-held");
  const String path = folder.File(kFileName);
  MakeEmptyFile(path);
  // Held open without sharing, the file cannot be deleted.
  UniqueHandle held(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  const bool result = ShellFileOperation(FO_DELETE, folder.Path().c_str(), kFileName, nullptr);
  held.reset();
  EXPECT_FALSE(result);
  EXPECT_TRUE(Exists(path));
}

// Stand-ins for SearchPathA, each with an answer Windows does not give on
// demand; they count their calls.
int gSearchCalls = 0;
constexpr char kFoundPath[] = "C:\\found\\VarnSetup.exe";

DWORD WINAPI AnswersBufferSize(LPCSTR, LPCSTR, LPCSTR, DWORD length, LPSTR, LPSTR*) {
  ++gSearchCalls;
  return length;
}

DWORD WINAPI AlwaysNeedsMore(LPCSTR, LPCSTR, LPCSTR, DWORD length, LPSTR, LPSTR*) {
  ++gSearchCalls;
  return length + 1;
}

// Asks for twice the room first, then fits.
DWORD WINAPI FitsOnSecondCall(LPCSTR, LPCSTR, LPCSTR, DWORD length, LPSTR buffer, LPSTR*) {
  ++gSearchCalls;
  if (gSearchCalls == 1) return 2 * MAX_PATH;
  if (length < 2 * MAX_PATH) return 0;  // the buffer did not grow as asked
  lstrcpyA(buffer, kFoundPath);
  return lstrlenA(kFoundPath);
}

TEST(SearchFolder, RetriesWithTheRoomAskedForAndNeverAsksForEver) {
  static const struct {
    const char* name;
    TSearchPath search;
    const char* found;
  } kCases[] = {
      {"answer equal to the buffer size", AnswersBufferSize, ""},
      {"path that keeps growing", AlwaysNeedsMore, ""},
      {"path longer than MAX_PATH", FitsOnSecondCall, kFoundPath},
  };
  for (const auto& c : kCases) {
    gSearchCalls = 0;
    EXPECT_EQ(SearchFolder("C:\\found", kFileName, c.search), c.found) << c.name;
    EXPECT_LE(gSearchCalls, 3) << c.name;
  }
}

}  // namespace
