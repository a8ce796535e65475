// The launcher's shell routines, on real files in a scratch folder.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "Miscfunctions.h"

namespace {

constexpr char kFileName[] = "VarnSetup.exe";

bool Exists(const String& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void WriteFile(const String& path) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  CloseHandle(file);
}

// A fresh folder below the temporary folder, removed with its content.
class ScratchFolder {
 public:
  explicit ScratchFolder(const char* name) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    FPath = String(temp) + name;
    Remove();
    CreateDirectoryA(FPath.c_str(), nullptr);
  }
  ~ScratchFolder() { Remove(); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const String& Path() const { return FPath; }
  String File(const char* name) const { return FPath + "\\" + name; }

 private:
  void Remove() const {
    std::vector<char> from(FPath.begin(), FPath.end());
    from.resize(from.size() + 2, '\0');
    SHFILEOPSTRUCTA operation{};
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.data();
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    SHFileOperationA(&operation);
  }
  String FPath;
};

TEST(GetWindowsFolder, IsTheWindowsDirectoryWithoutTrailingBackslash) {
  char windows[MAX_PATH];
  const UINT length = GetWindowsDirectoryA(windows, MAX_PATH);
  ASSERT_GT(length, 3u) << "these tests need Windows outside a drive's root";
  EXPECT_EQ(GetWindowsFolder(), String(windows, length));
  EXPECT_NE(GetWindowsFolder().back(), '\\');
}

TEST(ShellFileOperation, DeletesTheFileFoundInTheFolder) {
  const ScratchFolder folder("tquillpak-shell-delete");
  WriteFile(folder.File(kFileName));
  EXPECT_TRUE(ShellFileOperation(FO_DELETE, folder.Path().c_str(), kFileName, nullptr));
  EXPECT_FALSE(Exists(folder.File(kFileName)));
}

TEST(ShellFileOperation, MissingFileIsSuccessAndLooksInThatFolderOnly) {
  const ScratchFolder folder("tquillpak-shell-empty");
  const ScratchFolder elsewhere("tquillpak-shell-elsewhere");
  WriteFile(elsewhere.File(kFileName));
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
  const ScratchFolder folder("tquillpak-shell-folder");
  const String named = folder.File(kFileName);
  ASSERT_TRUE(CreateDirectoryA(named.c_str(), nullptr));
  const String inside = named + "\\keep.txt";
  WriteFile(inside);
  EXPECT_TRUE(ShellFileOperation(FO_DELETE, folder.Path().c_str(), kFileName, nullptr));
  EXPECT_TRUE(Exists(named));
  EXPECT_TRUE(Exists(inside));
}

TEST(ShellFileOperation, CopiesToADestinationAndLeavesItsAttributesNormal) {
  const ScratchFolder folder("tquillpak-shell-copy");
  WriteFile(folder.File(kFileName));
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
  WriteFile(path);
  // Held open without sharing, the file cannot be deleted.
  const HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const bool result = ShellFileOperation(FO_DELETE, folder.Path().c_str(), kFileName, nullptr);
  CloseHandle(held);
  EXPECT_FALSE(result);
  EXPECT_TRUE(Exists(path));
}

}  // namespace
