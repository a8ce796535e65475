// Every sentence that the launcher shows or logs, each once, as a user reads
// it, with its placeholders filled as the install sequence fills them; and
// Windows' reasons as they reach those sentences.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "Classes.h"
#include "Forms.h"
#include "Messages.h"
#include "Registry.h"
#include "SysUtils.h"
#include "SystemLibraries.h"
#include "WindowsErrors.h"

namespace {

// An error that Windows has no text for: the sentences give its number.
constexpr DWORD kUnknownError = 0x20001234;
const WideString kHome = L"C:\\Windows\\TQuillpak";
const WideString kSetup = L"C:\\Windows\\VarnSetup.exe";

TEST(Messages, EverySentenceWhole) {
  const struct {
    const char* name;
    String text;
    const char* reads;
  } kSentences[] = {
      {"prerequisite missing", kPrerequisiteMissingText, "Please install Varnholt v5.0.388 first."},
      {"already running", kAlreadyRunningText, "TQuillpak is already running."},
      {"lock failed", LockFailedText(kUnknownError),
       "TQuillpak cannot take its install lock: Windows error 536875572"},
      {"home failed", HomeText(kHome, {kUnknownError}),
       "TQuillpak cannot make its folder C:\\Windows\\TQuillpak: Windows error 536875572"},
      {"home a link", HomeText(kHome, {ERROR_SUCCESS, THomeRefusal::kLink}),
       "TQuillpak will not use its folder C:\\Windows\\TQuillpak: it is a link or junction. "
       "Nothing was started."},
      {"home a file", HomeText(kHome, {ERROR_SUCCESS, THomeRefusal::kNotAFolder}),
       "TQuillpak will not use its folder C:\\Windows\\TQuillpak: it is not a folder. Nothing "
       "was started."},
      {"home's owner", HomeText(kHome, {ERROR_SUCCESS, THomeRefusal::kOwner}),
       "TQuillpak will not use its folder C:\\Windows\\TQuillpak: its owner is not SYSTEM, "
       "Administrators or TrustedInstaller. Nothing was started."},
      {"home open to others", HomeText(kHome, {ERROR_SUCCESS, THomeRefusal::kOthersMayWrite}),
       "TQuillpak will not use its folder C:\\Windows\\TQuillpak: it lets others than the "
       "administrators change what it holds. Nothing was started."},
      {"cannot start", CannotStartText(kSetup, kUnknownError),
       "Cannot start VarnSetup.exe: Windows error 536875572"},
      {"cannot remove", CannotRemoveText(kSetup, kUnknownError),
       "Cannot remove VarnSetup.exe: Windows error 536875572"},
      {"not signed", RefusalText(TRefusal::kPublisher),
       "varnholt.exe is not signed by this program's publisher. It was not started."},
      {"not the archive", RefusalText(TRefusal::kArchive),
       "varnholt.exe is not the archive that this program was built to start. It was not "
       "started."},
      {"signed without a pin", RefusalText(TRefusal::kSignedWithoutPin),
       "TQuillpak.exe is signed but was built without its publisher's certificate. varnholt.exe "
       "was not started."},
      {"too large", RefusalText(TRefusal::kTooLarge),
       "varnholt.exe is too large to copy: it would leave less than 1 GB free on the Windows "
       "drive. It was not started."},
      {"archive failed", ArchiveFailedText(5),
       "varnholt.exe failed with exit code 5 and left no VarnSetup.exe to start."},
      {"password refused", ArchiveFailedText(kPasswordRefusedExitCode),
       "varnholt.exe refused the password that this program gave it (exit code 3) and unpacked "
       "nothing."},
      // The framework's, which the entry's handler shows.
      {"registry value", Format(kFailedToGetDataText, {"version"}),
       "Failed to get data for 'version'"},
      {"registry type", Format(kInvalidDataTypeText, {"version"}),
       "Invalid data type for 'version'"},
      {"no window", kCannotCreateWindowText, "Cannot create the application's window"},
      {"no system DLL", Format(kCannotLoadText, {"user32.dll", "CreateWindowExA"}),
       "Cannot load user32.dll: CreateWindowExA"},
      {"out of memory", kOutOfMemoryText, "Out of memory."},
      {"not a number", Format(kInvalidIntegerText, {"5x"}), "'5x' is not a valid integer value"},
      {"list index", Format(kListIndexOutOfBoundsText, {"-1"}), "List index out of bounds (-1)"},
  };
  for (const auto& sentence : kSentences) {
    EXPECT_EQ(sentence.text, sentence.reads) << sentence.name;
  }
}

TEST(CannotStartText, NamesTheFileAndGivesWindowsTextOnOneLine) {
  const WideString file = kSetup;
  static const struct {
    DWORD error;
    const char* reason;  // Windows' text, %1 filled in; nullptr: as Windows words it
  } kCases[] = {
      {ERROR_FILE_NOT_FOUND, nullptr},
      {ERROR_ACCESS_DENIED, nullptr},
      {ERROR_BAD_EXE_FORMAT, nullptr},
      // An error Windows has no text for: its number.
      {0x20001234, "Windows error 536875572"},
  };
  constexpr char kPrefix[] = "Cannot start VarnSetup.exe: ";
  for (const auto& c : kCases) {
    const String text = CannotStartText(file, c.error);
    ASSERT_EQ(text.rfind(kPrefix, 0), 0u) << text;
    const String reason = text.substr(std::strlen(kPrefix));
    if (c.reason != nullptr) {
      EXPECT_EQ(reason, c.reason);
      continue;
    }
    EXPECT_FALSE(reason.empty()) << c.error;
    EXPECT_EQ(reason.find_first_of("\r\n"), String::npos) << text;
    EXPECT_NE(reason.back(), ' ') << text;
    EXPECT_EQ(reason.find("%1"), String::npos) << text;
  }
  // Windows' text for a file that is no program names the file.
  EXPECT_NE(CannotStartText(file, ERROR_BAD_EXE_FORMAT).find("VarnSetup.exe", std::strlen(kPrefix)),
            String::npos);
}

// A path's text is what it is: a placeholder that it holds is not filled
// again, nor the "%1" of Windows' text where no file is named.
TEST(Messages, WhatFillsASentenceIsTakenAsItIs) {
  EXPECT_EQ(HomeText(L"C:\\%s\\TQuillpak", {ERROR_SUCCESS, THomeRefusal::kLink}),
            "TQuillpak will not use its folder C:\\%s\\TQuillpak: it is a link or junction. "
            "Nothing was started.");
  EXPECT_EQ(WindowsReasonAbout(ERROR_BAD_EXE_FORMAT, "%s.exe").find("%s.exe") != String::npos,
            WindowsReason(ERROR_BAD_EXE_FORMAT).find("%1") != String::npos);
}

}  // namespace
