// The launcher's own texts as the scenarios expect to read them, in its
// boxes or, unattended, in its events: the rows name some, the checks the
// rest. A box with any other text came from the system.
#pragma once

namespace e2e {

inline constexpr char kArchiveFileName[] = "varnholt.exe";
inline constexpr char kLauncherFileName[] = "TQuillpak.exe";

// The captions: the information box's, and the application's title, which
// captions its stop boxes: the launcher's file name up to its first dot, in
// lower case after the first letter.
inline constexpr char kInstallFirstCaption[] = "Information";
inline constexpr char kLauncherTitle[] = "Tquillpak";
// The source of its events.
inline constexpr char kEventSource[] = "TQuillpak";

inline constexpr char kInstallFirstText[] = "Please install Varnholt v5.0.388 first.";
inline constexpr char kRegistryErrorText[] = "Failed to get data for 'version'";
inline constexpr char kAlreadyRunningText[] = "TQuillpak is already running.";
// Followed by Windows' text for why the lock's file could not be opened.
inline constexpr char kLockFailedLead[] = "TQuillpak cannot take its install lock: ";
// Followed by the home's path and why the launcher will not use it.
inline constexpr char kHomeRefusedLead[] = "TQuillpak will not use its folder ";
inline constexpr char kHomeOwnerEnd[] =
    ": its owner is not SYSTEM, Administrators or TrustedInstaller. Nothing was started.";
inline constexpr char kHomeOthersMayWriteEnd[] =
    ": it lets others than the administrators change what it holds. Nothing was started.";
// Followed by a file's name and Windows' text for the error.
inline constexpr char kCannotStartPrefix[] = "Cannot start ";
inline constexpr char kCannotRemovePrefix[] = "Cannot remove ";

// The refusals of the archive.
inline constexpr char kNotSignedText[] =
    "varnholt.exe is not signed by this program's publisher. It was not started.";
inline constexpr char kSignedWithoutPinText[] =
    "TQuillpak.exe is signed but was built without its publisher's certificate. varnholt.exe was "
    "not started.";
inline constexpr char kNotTheArchiveText[] =
    "varnholt.exe is not the archive that this program was built to start. It was not started.";
inline constexpr char kTooLargeText[] =
    "varnholt.exe is too large to copy: it would leave less than 1 GB free on the Windows drive. "
    "It was not started.";

// The archive failed and left no setup program: the box gives its exit code.
inline constexpr char kArchiveFailedText[] =
    "varnholt.exe failed with exit code 5 and left no VarnSetup.exe to start.";
inline constexpr char kPasswordRefusedText[] =
    "varnholt.exe refused the password that this program gave it (exit code 3) and unpacked "
    "nothing.";

// Every box the launcher shows of its own says one of these whole, or
// begins with one of the leads.
inline constexpr const char* kOwnBoxTexts[] = {
    kInstallFirstText, kRegistryErrorText,    kAlreadyRunningText,
    kNotSignedText,    kSignedWithoutPinText, kNotTheArchiveText,
    kTooLargeText,     kArchiveFailedText,    kPasswordRefusedText};
inline constexpr const char* kOwnBoxLeads[] = {kLockFailedLead, kHomeRefusedLead,
                                               kCannotStartPrefix, kCannotRemovePrefix};

}  // namespace e2e
