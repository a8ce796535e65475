// The launcher's own texts as the scenarios expect to read them, in its
// boxes or, unattended, in its events: the launcher's own sentences
// (Messages.h) and the framework's, taken from where the launcher takes
// them, with what fills their placeholders here. A box with any other text
// came from the system.
#pragma once

#include <string>

#include "Messages.h"
#include "Registry.h"

namespace e2e {

inline constexpr char kArchiveFileName[] = "varnholt.exe";
inline constexpr char kLauncherFileName[] = "TQuillpak.exe";

// The caption of the launcher's stop boxes, the application's title: the
// launcher's file name up to its first dot, in lower case after the first
// letter. Its information boxes have kPrerequisiteCaption.
inline constexpr char kLauncherTitle[] = "Tquillpak";
// The source of its events.
inline constexpr char kEventSource[] = "TQuillpak";

// The value that the launcher reads the installed version from.
inline constexpr char kVersionValueName[] = "version";

// A sentence's text up to its first placeholder: what every box with that
// sentence begins with.
inline std::string LeadOf(const char* sentence) {
  const std::string text = sentence;
  return text.substr(0, text.find("%s"));
}

// Every sentence the launcher may show in a box of its own; a box with any
// other text came from the system.
inline constexpr const char* kOwnSentences[] = {
    kPrerequisiteMissingText, kFailedToGetDataText,  kAlreadyRunningText, kLockFailedText,
    kHomeFailedText,          kHomeIsALinkText,      kHomeNotAFolderText, kHomeOwnerText,
    kHomeOthersMayWriteText,  kCannotStartText,      kCannotRemoveText,   kNotSignedText,
    kNotTheArchiveText,       kSignedWithoutPinText, kTooLargeText,       kArchiveFailedText,
    kPasswordRefusedText,
};

}  // namespace e2e
