/*
 * Turns a Windows error, a refusal or an exit code into the sentence for a stop box. Wide paths
 * are narrowed to the ANSI code page before they fill a placeholder; sentences without one are
 * returned as they stand. Nothing here shows a box or keeps state, so the calls need no order.
 */
#include "Messages.h"

#include <string_view>

#include "Miscfunctions.h"
#include "WindowsErrors.h"

namespace {

// The sentences hold what the launcher's settings hold, whole.
static_assert(std::string_view(kTooLargeText).find("less than 1 GB") != std::string_view::npos &&
                  kFreeSpaceReserveGigabytes == 1,
              "kTooLargeText names kFreeSpaceReserveGigabytes");
// This sentence is returned unformatted, its 3 typed in, so changing the constant alone stops the
// build.
static_assert(std::string_view(kPasswordRefusedText).find("(exit code 3)") !=
                      std::string_view::npos &&
                  kPasswordRefusedExitCode == 3,
              "kPasswordRefusedText names kPasswordRefusedExitCode");

// The file name of `file`, a full path, in the ANSI code page.
String FileNameOf(const WideString& file) {
  // The folder part keeps its trailing backslash: for C:\Windows\VarnSetup.exe, 11 characters are
  // cut and VarnSetup.exe is left.
  return WideToAnsi(file.substr(ExtractFilePath(file).size()));
}

String FileText(const char* text, const WideString& file, DWORD error) {
  // `text` needs two placeholders, the name first and the reason second.
  const String name = FileNameOf(file);
  return Format(text, {name, WindowsReasonAbout(error, name)});
}

}  // namespace

String LockFailedText(DWORD error) { return Format(kLockFailedText, {WindowsReason(error)}); }

String HomeText(const WideString& home, const TOutcome<THomeRefusal>& made) {
  const String path = WideToAnsi(home);
  switch (made.Refusal) {
    case THomeRefusal::kLink:
      return Format(kHomeIsALinkText, {path});
    case THomeRefusal::kNotAFolder:
      return Format(kHomeNotAFolderText, {path});
    case THomeRefusal::kOwner:
      return Format(kHomeOwnerText, {path});
    case THomeRefusal::kOthersMayWrite:
      return Format(kHomeOthersMayWriteText, {path});
    // No refusal means that the home failed with a Windows error, told below.
    case THomeRefusal::kNone:
      break;
  }
  return Format(kHomeFailedText, {path, WindowsReason(made.Error)});
}

String CannotStartText(const WideString& file, DWORD error) {
  return FileText(kCannotStartText, file, error);
}

String CannotRemoveText(const WideString& file, DWORD error) {
  return FileText(kCannotRemoveText, file, error);
}

const char* RefusalText(TRefusal refusal) {
  switch (refusal) {
    case TRefusal::kSignedWithoutPin:
      return kSignedWithoutPinText;
    case TRefusal::kArchive:
      return kNotTheArchiveText;
    case TRefusal::kTooLarge:
      return kTooLargeText;
    case TRefusal::kNone:
    case TRefusal::kPublisher:
      break;
  }
  return kNotSignedText;
}

String ArchiveFailedText(DWORD exitCode) {
  if (exitCode == kPasswordRefusedExitCode) return kPasswordRefusedText;
  // The code is unsigned, so 0xC0000005 reads 3221225477, not a negative number.
  return Format(kArchiveFailedText, {std::to_string(exitCode)});
}
