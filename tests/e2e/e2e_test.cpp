// Runs the built launcher under real conditions: the installed version in the
// registry's 32-bit view, the archive stand-in beside it, the Windows
// directory it unpacks into. Watches its windows and reads what the
// stand-ins recorded.
#include <windows.h>
#include <userenv.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ArchivePassword.h"
#include "driver.h"
#include "demo_log.h"
#include "e2e_paths.h"
#include "event_log.h"
#include "installed_product.h"
#include "pending_renames.h"
#include "record.h"
#include "process_runner.h"
#include "recycle_bin.h"
#include "signed_files.h"
#include "win_util.h"
#include "window_watch.h"

namespace e2e {
namespace {

namespace demo_log = support::demo_log;

constexpr char kArchiveFileName[] = "varnholt.exe";
constexpr char kLauncherFileName[] = "TQuillpak.exe";
constexpr char kInstallFirstText[] = "Please install Varnholt v5.0.388 first.";
constexpr char kInstallFirstCaption[] = "Information";
constexpr char kRegistryErrorText[] = "Failed to get data for 'version'";
constexpr char kEventSource[] = "TQuillpak";
constexpr char kNotSignedText[] =
    "varnholt.exe is not signed by this program's publisher. It was not started.";
constexpr char kSignedWithoutPinText[] =
    "TQuillpak.exe is signed but was built without its publisher's certificate. varnholt.exe was "
    "not started.";
constexpr char kAlreadyRunningText[] = "TQuillpak is already running.";
constexpr char kCannotStartPrefix[] = "Cannot start ";
constexpr char kCannotRemovePrefix[] = "Cannot remove ";
constexpr char kNotTheArchiveText[] =
    "varnholt.exe is not the archive that this program was built to start. It was not started.";
// The archive failed and left no setup program: the box gives its exit code.
constexpr char kArchiveFailedText[] =
    "varnholt.exe failed with exit code 5 and left no VarnSetup.exe to start.";
constexpr char kPasswordRefusedText[] =
    "varnholt.exe refused the password that this program gave it (exit code 3) and unpacked "
    "nothing.";
// The programs that the launcher starts.
constexpr const char* kChildFileNames[] = {kArchiveFileName, kSetupFileName};
constexpr char kTempFolderName[] = "Temp";
constexpr char kProtectedFolderPrefix[] = "TQuillpak-";
// The application's title, which captions its stop boxes: the launcher's
// file name up to its first dot, in lower case after the first letter.
constexpr char kLauncherTitle[] = "Tquillpak";

constexpr DWORD kLauncherTimeLimitMs = 45000;
constexpr double kTicksPerMs = 10000.0;

std::string ArchiveSwitches(const std::string& folder, const std::string& password) {
  return "-o" + folder + " -p" + password + " -y";
}

std::uint64_t Ticks(const Record& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? 0 : std::stoull(found->second);
}

void Copy(const std::string& from, const std::wstring& to) {
  if (!CopyFileW(Widen(from).c_str(), to.c_str(), FALSE)) {
    throw std::runtime_error("cannot copy " + from + " to " + Narrow(to) + ": " + LastErrorText());
  }
}

void Copy(const std::string& from, const std::string& to) { Copy(from, Widen(to)); }

// A file under test: the one this tree built, or the file of that name in
// the build tree that the environment names.
std::string UnderTest(const char* built, const char* file_name) {
  const std::string tree = EnvironmentVariable(kTreeVariable);
  return ToWindowsPath(tree.empty() ? std::string(built) : tree + "/" + file_name);
}

// A signed copy of a file under test: of this tree's, or of the release's
// when the environment names another tree.
std::string SignedUnderTest(const char* twin, const char* release) {
  return ToWindowsPath(EnvironmentVariable(kTreeVariable).empty() ? twin : release);
}

// ---------------------------------------------------------------- registry

std::string DescribeAll(const std::vector<SeenWindow>& windows) {
  std::ostringstream out;
  for (const auto& window : windows) {
    if (window.ever_visible) out << "\n  " << Describe(window);
  }
  return out.str();
}

const SeenWindow* Find(const std::vector<SeenWindow>& windows, HWND hwnd) {
  for (const auto& window : windows) {
    if (window.hwnd == hwnd) return &window;
  }
  return nullptr;
}

// ---------------------------------------------------------------- scenarios

// The version the launcher requires, and one just below it.
constexpr char kRequiredVersion[] = "5.0.388";
constexpr char kOneBelowRequired[] = "5.0.387";

// kLongVersion: kLongVersionText, megabytes long.
enum class Installed { kVersion, kKeyWithoutValue, kNoKey, kEightByteDword, kLongVersion };
// kNsis: the archive that the build makes with NSIS, not the stand-in.
// kByPublisher, kByOther: the stand-in signed by the publisher that signed
// the signed launcher, or by another signer of the same name;
// kChangedAfterSigning: signed by the publisher, then changed in a byte of
// its DOS stub, which running it does not notice. kNsisByPublisher: the NSIS
// archive signed by the pinned launchers' publisher. kPinned...: the stand-in as the pinned
// launchers know it (kPinned, their pinned archive), with other bytes by the
// same publisher (an older build), changed after signing, and signed by
// another certificate (tests/pinned, made at build time).
enum class Archive {
  kExtracts,
  kMissing,
  kLeavesNothing,
  kNsis,
  kByPublisher,
  kByOther,
  kChangedAfterSigning,
  kNsisByPublisher,
  kPinned,
  kPinnedOlder,
  kPinnedChanged,
  kPinnedByOther,
};
enum class Place { kTempFolder, kDriveRoot };
// What becomes of the launcher's file while the launcher, started, has not
// run its first instruction: renamed away, and maybe replaced by the pinned
// launcher signed by another certificate (tests/pinned/launcher-by-other.exe).
enum class Swap { kNone, kRenamedAway, kReplacedByOther };
enum class Earlier { kAsPlanted, kHeldOpen, kReadOnly };
enum class Outcome {
  kWholeSequence,     // archive, then setup, then the setup is deleted
  kInstallFirstBox,   // the information box; nothing started
  kRegistryErrorBox,  // the stop box; nothing started
  kNothingRuns,       // the archive cannot be copied: the box; nothing run or deleted
  kArchiveOnly,       // the archive ran, ended with 0 and left no setup behind: the box
  kSetupHeld,         // as the whole sequence, but the setup cannot be deleted
  kSetupReadOnly,     // as the whole sequence; deleted or not, as the shell decides
  kSetupIsFolder,     // a folder where the setup belongs
  kNsisSequence,      // the whole sequence, told by the NSIS archive's log
  kSetupNotAProgram,  // the archive left a setup that cannot start: the box; removed
  kNotSignedBox,      // the stop box of an archive refused; nothing started or removed
  kSignedWithoutPin,  // as kNotSignedBox, with the box of a signed launcher without a pin
  kEarlierSetupHeld,  // an earlier setup cannot be removed: the box; nothing started
  kNotTheArchiveBox,  // as kNotSignedBox, refused by the archive pin
  kArchiveFailedBox,  // the archive failed and left nothing: the box names its failure
  kLeftForRestart,    // as the whole sequence; what the setup left held goes at restart
};

// The launcher's own box for a program it could not start: the file's name
// and Windows' text for the error, which Wine words otherwise.
struct CannotStart {
  const char* file;
  const char* windows_reason;
  const char* wine_reason;
  const char* lead = kCannotStartPrefix;
};

const CannotStart kArchiveNotFound{kArchiveFileName, "The system cannot find the file specified.",
                                   "File not found."};
const CannotStart kArchiveHeldForWriting{
    kArchiveFileName,
    "The process cannot access the file because it is being used by another process.",
    "Sharing violation."};
const CannotStart kSetupNotFound{kSetupFileName, "The system cannot find the file specified.",
                                 "File not found."};
const CannotStart kSetupIsAFolder{kSetupFileName, "Access is denied.", "Invalid handle."};
const CannotStart kEarlierSetupHeld{
    kSetupFileName,
    "The process cannot access the file because it is being used by another process.",
    "Sharing violation.", kCannotRemovePrefix};
const CannotStart kSetupNotAProgram{kSetupFileName,
                                    "VarnSetup.exe is not a valid Win32 application.",
                                    "Bad EXE format for VarnSetup.exe."};

std::string CannotStartText(const CannotStart& box) {
  return box.lead + std::string(box.file) + ": " +
         (UnderWine() ? box.wine_reason : box.windows_reason);
}

// A box that the system shows on the launcher's behalf. Windows and Wine
// word it differently; a row accepts Wine's boxes under Wine and Windows'
// boxes on Windows.
struct SystemBox {
  bool wine;
  const char* text;        // its whole text, trailing line breaks aside; nullptr: any
  const char* names_file;  // a name its caption or text must hold; nullptr: none
  bool stop_icon;
};

struct SystemBoxes {
  const char* name;
  std::vector<SystemBox> boxes;
};

// Wine's shell deletes silently or fails silently; Windows' names the file.
const SystemBoxes kCannotDeleteSetup{"the shell's error for a setup program it cannot delete",
                                     {{false, nullptr, kSetupFileName, false}}};

// What a child must see of a variable that the user set.
enum class Seen {
  kNothing,            // no such variable
  kNoUsersFolder,      // the variable, if at all, without the user's folder in it
  kWindowsFolder,      // the Windows folder
  kSystemInterpreter,  // the command interpreter in the Windows folder's system32
};
// A variable as the user sets it; in its value kUsersFolderMark stands for a
// folder of the user's (the launcher's) and kEarlierValueMark for what the
// variable held before.
struct UserVariable {
  const char* name;
  const char* value;
  Seen seen;
};
constexpr char kUsersFolderMark[] = "<user>";
constexpr char kEarlierValueMark[] = "<was>";
// Where the user sets them: in the environment the launcher is started
// with, or in the user's own hive (HKCU\Environment), from which Windows, and
// here the driver, builds the environment of a program the user starts.
enum class SetIn { kLauncherEnvironment, kUserHive };
struct UserVariables {
  SetIn set_in;
  std::vector<UserVariable> variables;
};

// What loads code into .NET, Node and Java programs, and a name of the
// user's own.
const std::vector<UserVariable> kCodeLoaders = {
    {"COR_ENABLE_PROFILING", "1", Seen::kNothing},
    {"COR_PROFILER", "{6A1D3F0C-2B7E-4C5A-9D8F-0E1B2C3D4E5F}", Seen::kNothing},
    {"COR_PROFILER_PATH", "<user>\\profiler.dll", Seen::kNothing},
    {"CORECLR_ENABLE_PROFILING", "1", Seen::kNothing},
    {"CORECLR_PROFILER", "{6A1D3F0C-2B7E-4C5A-9D8F-0E1B2C3D4E5F}", Seen::kNothing},
    {"CORECLR_PROFILER_PATH", "<user>\\profiler.dll", Seen::kNothing},
    {"DOTNET_STARTUP_HOOKS", "<user>\\hook.dll", Seen::kNothing},
    {"NODE_OPTIONS", "--require <user>\\hook.js", Seen::kNothing},
    {"JAVA_TOOL_OPTIONS", "-javaagent:<user>\\agent.jar", Seen::kNothing},
    {"TQP_MADE_UP_BY_THE_USER", "1", Seen::kNothing},
};
const std::vector<UserVariable> kSystemFoldersElsewhere = {
    {"windir", "<user>", Seen::kWindowsFolder},
    {"ComSpec", "<user>\\cmd.exe", Seen::kSystemInterpreter},
};
const std::vector<UserVariable> kUsersFolderFirst = {
    {"PATH", "<user>;<was>", Seen::kNoUsersFolder},
    {"PSModulePath", "<user>;<was>", Seen::kNoUsersFolder},
};
const UserVariables kCodeLoadersSet{SetIn::kLauncherEnvironment, kCodeLoaders};
const UserVariables kUsersFolderFirstSet{SetIn::kLauncherEnvironment, kUsersFolderFirst};
const UserVariables kSystemFoldersElsewhereSet{SetIn::kLauncherEnvironment,
                                               kSystemFoldersElsewhere};
// All of them at once: in the launcher's environment, and where a user's
// program would write them.
const UserVariables kAllSet{
    SetIn::kLauncherEnvironment, [] {
      std::vector<UserVariable> all = kCodeLoaders;
      all.insert(all.end(), kSystemFoldersElsewhere.begin(), kSystemFoldersElsewhere.end());
      all.insert(all.end(), kUsersFolderFirst.begin(), kUsersFolderFirst.end());
      return all;
    }()};
const UserVariables kThroughUserHive{SetIn::kUserHive, kAllSet.variables};

// The common case: the required version installed in the 32-bit view, the
// launcher under its own name beside the archive stand-in in a folder of
// the temp folder, and the whole sequence run.
struct Scenario {
  const char* name = nullptr;
  Installed installed = Installed::kVersion;
  const char* version = kRequiredVersion;  // for Installed::kVersion
  // Written to the 64-bit view, where the launcher must not look.
  const char* other_view_version = nullptr;
  const char* launcher_name = kLauncherFileName;
  // The launcher signed by the publisher, not as built.
  bool signed_launcher = false;
  const char* arguments = "";
  Archive archive = Archive::kExtracts;
  Place place = Place::kTempFolder;
  Outcome outcome = Outcome::kWholeSequence;
  const char* box_caption = kInstallFirstCaption;  // for the two box outcomes
  // A setup program already in the Windows directory, that must stay unrun.
  bool plant_setup = false;
  // A fault for the stand-ins (one of the variables in record.h).
  const char* fault_variable = nullptr;
  const char* fault_value = nullptr;
  // Shows that the launcher uses no processor time while it waits.
  bool measure_idle_wait = false;
  // How long the archive runs, when not its usual half second.
  const char* archive_run_ms = nullptr;
  // The boxes that the system may show on the launcher's behalf in this row;
  // any other box fails it.
  const SystemBoxes* system_boxes = nullptr;
  // Plants DLLs under system names beside the launcher and in its current
  // folder, none of which it may load.
  bool plant_dlls = false;
  // Shows that the deleted setup went into no recycle bin.
  bool deleted_for_good = false;
  // Runs the launcher in a window station that no user sees, as a
  // deployment service does: the launcher's boxes go to the event log.
  bool unattended = false;
  // The name of the launcher's folder, in the scenario's test folder.
  const wchar_t* folder_name = L"app";
  // The launcher's own box for a program it could not start, in the
  // outcomes that show one.
  const CannotStart* cannot_start = nullptr;
  // Someone holds the archive open for writing while the launcher runs.
  bool archive_held_for_writing = false;
  // The box of Outcome::kArchiveFailedBox.
  const char* archive_failed_text = nullptr;
  // A launcher pinned at build time, by its folder under tests/pinned
  // ("both", "publisher", "archive"), in place of the one built to ship.
  const char* pinned_launcher = nullptr;
  Swap swap = Swap::kNone;
  // Variables the user set, which no child may take from the launcher.
  const UserVariables* user_variables = nullptr;
  // What becomes of the setup planted in the Windows directory (plant_setup):
  // held open by this process, sharing reading alone, or made read-only.
  Earlier earlier_setup = Earlier::kAsPlanted;
  // A second launcher is started while the first one's archive runs.
  bool started_twice = false;
};

// How long the setup runs where waiting itself is measured.
constexpr DWORD kLongSetupMs = 4000;
constexpr char kLongSetupMsText[] = "4000";
// An archive that runs far longer than any pause a launcher might take in
// place of waiting for it.
constexpr char kLongArchiveMsText[] = "7000";
// While the setup runs (from the driver's first to its last sample inside
// the setup's run, which must span this share of it) the launcher's main
// thread, blocked in its wait, is not woken; one that looks again after a
// Sleep(100) is woken forty times. A few are allowed for what the system
// may deliver to any thread.
constexpr double kIdleSpanShare = 0.9;
constexpr std::int64_t kIdleWakeups = 5;
// Its processor time over that span may be no more than this share of it.
// Under Wine a blocked process still spends a few per cent on Wine's own
// threads, so this bound catches a busy loop; the wakeups catch the rest.
constexpr double kIdleShare = 0.25;

const Scenario kScenarios[] = {
    {.name = "installed_5_0_388", .other_view_version = kOneBelowRequired},
    {.name = "newer_5_1", .version = "5.1", .other_view_version = kOneBelowRequired},
    {.name = "component_without_digits_5_x_388",
     .version = "5.x.388",
     .other_view_version = kOneBelowRequired},
    {.name = "older_5_0_387",
     .version = kOneBelowRequired,
     .other_view_version = kRequiredVersion,
     .outcome = Outcome::kInstallFirstBox},
    {.name = "key_without_value",
     .installed = Installed::kKeyWithoutValue,
     .other_view_version = kRequiredVersion,
     .outcome = Outcome::kInstallFirstBox},
    {.name = "no_key",
     .installed = Installed::kNoKey,
     .other_view_version = kRequiredVersion,
     .outcome = Outcome::kInstallFirstBox},
    {.name = "archive_missing",
     .archive = Archive::kMissing,
     .outcome = Outcome::kNothingRuns,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .cannot_start = &kArchiveNotFound},
    {.name = "archive_held_for_writing",
     .outcome = Outcome::kNothingRuns,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .cannot_start = &kArchiveHeldForWriting,
     .archive_held_for_writing = true},
    // An archive that fails and leaves nothing is named, with its exit code;
    // one that ends with 0 and leaves nothing, the setup program not found.
    {.name = "archive_leaves_nothing",
     .archive = Archive::kLeavesNothing,
     .outcome = Outcome::kArchiveFailedBox,
     .box_caption = kLauncherTitle,
     .archive_failed_text = kArchiveFailedText},
    {.name = "archive_succeeds_but_leaves_nothing",
     .archive = Archive::kLeavesNothing,
     .outcome = Outcome::kArchiveOnly,
     .box_caption = kLauncherTitle,
     .fault_variable = kArchiveExitCodeVariable,
     .fault_value = "0",
     .cannot_start = &kSetupNotFound},
    // The archive was built with another password than the launcher's.
    {.name = "archive_refuses_the_password",
     .outcome = Outcome::kArchiveFailedBox,
     .box_caption = kLauncherTitle,
     .fault_variable = kArchiveOtherPasswordVariable,
     .fault_value = "1",
     .archive_failed_text = kPasswordRefusedText},
    // The error box's caption is the application's title: the launcher's
    // file name up to its first dot, in lower case after the first letter.
    {.name = "version_is_eight_byte_dword",
     .installed = Installed::kEightByteDword,
     .other_view_version = kRequiredVersion,
     .launcher_name = "TQuillPak.Two.exe",
     .outcome = Outcome::kRegistryErrorBox,
     .box_caption = "Tquillpak"},
    {.name = "arguments_ignored", .arguments = "/S -oD:\\x --help"},
    {.name = "from_drive_root", .place = Place::kDriveRoot},
    {.name = "nsis_payload", .archive = Archive::kNsis, .outcome = Outcome::kNsisSequence},
    // Faults a user's machine throws at the launcher.
    {.name = "archive_fails_after_extracting",
     .fault_variable = kArchiveExitCodeVariable,
     .fault_value = "7"},
    {.name = "setup_runs_long",
     .fault_variable = kSetupRunMsVariable,
     .fault_value = kLongSetupMsText,
     .measure_idle_wait = true},
    {.name = "setup_held_open",
     .outcome = Outcome::kSetupHeld,
     .system_boxes = &kCannotDeleteSetup},
    {.name = "setup_read_only",
     .outcome = Outcome::kSetupReadOnly,
     .fault_variable = kArchiveReadOnlyVariable,
     .fault_value = "1",
     .system_boxes = &kCannotDeleteSetup},
    // No program: the launcher says so, opens the folder in no other
    // program, and the removal leaves it alone.
    {.name = "setup_is_a_folder",
     .outcome = Outcome::kSetupIsFolder,
     .box_caption = kLauncherTitle,
     .fault_variable = kArchiveFolderVariable,
     .fault_value = "1",
     .cannot_start = &kSetupIsAFolder},
    {.name = "archive_runs_long", .archive_run_ms = kLongArchiveMsText},
    {.name = "setup_broadcasts_a_setting_change",
     .fault_variable = kSetupBroadcastVariable,
     .fault_value = "1"},
    {.name = "setup_is_not_a_program",
     .outcome = Outcome::kSetupNotAProgram,
     .box_caption = kLauncherTitle,
     .fault_variable = kArchiveNotProgramVariable,
     .fault_value = "1",
     .cannot_start = &kSetupNotAProgram},
    {.name = "newer_version_megabytes_long",
     .installed = Installed::kLongVersion,
     .other_view_version = kOneBelowRequired},
    {.name = "dlls_planted_beside_it", .plant_dlls = true},
    // A plain, writable setup, which any recycle bin would take.
    {.name = "setup_deleted_for_good", .deleted_for_good = true},
    // Greek and Cyrillic: no ANSI code page holds both.
    {.name = "folder_outside_the_ansi_code_page",
     .folder_name = L"\u0395\u03bd\u03b7\u03bc\u03ad\u03c1\u03c9\u03c3\u03b7 "
                    L"\u041e\u0431\u043d\u043e\u0432\u043b\u0435\u043d\u0438\u0435"},
    // Where no one can see a box, as under a deployment service; a box shown
    // there would wait for ever and fail the row by its time limit.
    {.name = "unattended_install", .unattended = true},
    {.name = "unattended_product_missing",
     .installed = Installed::kNoKey,
     .outcome = Outcome::kInstallFirstBox,
     .unattended = true},
    {.name = "unattended_registry_error",
     .installed = Installed::kEightByteDword,
     .outcome = Outcome::kRegistryErrorBox,
     .unattended = true},
    {.name = "unattended_archive_missing",
     .archive = Archive::kMissing,
     .outcome = Outcome::kNothingRuns,
     .plant_setup = true,
     .unattended = true,
     .cannot_start = &kArchiveNotFound},
    {.name = "unattended_archive_refused",
     .outcome = Outcome::kNotSignedBox,
     .plant_setup = true,
     .unattended = true,
     .pinned_launcher = "publisher"},
    {.name = "unattended_signed_without_pin",
     .signed_launcher = true,
     .archive = Archive::kByPublisher,
     .outcome = Outcome::kSignedWithoutPin,
     .plant_setup = true,
     .unattended = true},
    // A signed launcher built without a pin trusts nothing, its own
    // publisher's archive included: whom it would trust could only be read
    // from its file, which can be swapped while it runs.
    {.name = "signed_without_pin_refuses_its_publishers_archive",
     .signed_launcher = true,
     .archive = Archive::kByPublisher,
     .outcome = Outcome::kSignedWithoutPin,
     .box_caption = kLauncherTitle,
     .plant_setup = true},
    {.name = "signed_without_pin_refuses_another_publishers_archive",
     .signed_launcher = true,
     .archive = Archive::kByOther,
     .outcome = Outcome::kSignedWithoutPin,
     .box_caption = kLauncherTitle,
     .plant_setup = true},
    {.name = "signed_without_pin_refuses_an_archive_changed_after_signing",
     .signed_launcher = true,
     .archive = Archive::kChangedAfterSigning,
     .outcome = Outcome::kSignedWithoutPin,
     .box_caption = kLauncherTitle,
     .plant_setup = true},
    // Its file swapped for a copy signed by another certificate, with that
    // certificate's archive beside it.
    {.name = "signed_without_pin_refuses_after_its_file_was_swapped",
     .signed_launcher = true,
     .archive = Archive::kPinnedByOther,
     .outcome = Outcome::kSignedWithoutPin,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .swap = Swap::kReplacedByOther},
    {.name = "publisher_pin_runs_its_publishers_nsis_payload",
     .archive = Archive::kNsisByPublisher,
     .outcome = Outcome::kNsisSequence,
     .pinned_launcher = "publisher"},
    {.name = "publisher_pin_refuses_an_unsigned_archive",
     .outcome = Outcome::kNotSignedBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "publisher"},
    // The change is one that running the archive does not notice.
    {.name = "changed_archive_beside_an_unsigned_launcher",
     .archive = Archive::kChangedAfterSigning},
    // The setup leaves a file in its TEMP that a process it left behind
    // holds open.
    {.name = "setup_leaves_a_held_file",
     .outcome = Outcome::kLeftForRestart,
     .fault_variable = kSetupHoldTempFileVariable,
     .fault_value = "1"},
    // A pinned launcher never reads its own file: gone from its path while
    // the launcher runs, it changes nothing.
    {.name = "publisher_pin_runs_its_archive_after_its_file_was_renamed_away",
     .archive = Archive::kPinned,
     .pinned_launcher = "publisher",
     .swap = Swap::kRenamedAway},
    // Only the setup program that this archive unpacked runs: an earlier one
    // goes first, read-only or not, or nothing starts.
    {.name = "earlier_setup_held_open",
     .outcome = Outcome::kEarlierSetupHeld,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .cannot_start = &kEarlierSetupHeld,
     .earlier_setup = Earlier::kHeldOpen},
    {.name = "earlier_setup_read_only", .plant_setup = true, .earlier_setup = Earlier::kReadOnly},
    // One install at a time: a second launcher started meanwhile, by a
    // double click or a deployment tool that retries, does nothing.
    {.name = "started_twice", .archive_run_ms = kLongArchiveMsText, .started_twice = true},
    {.name = "unattended_started_twice",
     .archive_run_ms = kLongArchiveMsText,
     .unattended = true,
     .started_twice = true},
    // Launchers pinned at build time to the publisher's certificate, to the
    // archive they ship with, or to both.
    {.name = "pinned_pair_runs_its_archive",
     .archive = Archive::kPinned,
     .pinned_launcher = "both"},
    {.name = "pinned_pair_refuses_an_older_archive_of_its_publisher",
     .archive = Archive::kPinnedOlder,
     .outcome = Outcome::kNotTheArchiveBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "both"},
    {.name = "pinned_pair_refuses_an_archive_of_another_certificate",
     .archive = Archive::kPinnedByOther,
     .outcome = Outcome::kNotTheArchiveBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "both"},
    {.name = "pinned_pair_refuses_an_archive_changed_after_signing",
     .archive = Archive::kPinnedChanged,
     .outcome = Outcome::kNotTheArchiveBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "both"},
    // The publisher pin alone decides by the signature: an older archive of
    // the same publisher would pass it, another signer or a change does not.
    {.name = "publisher_pin_runs_its_publishers_archive",
     .archive = Archive::kPinned,
     .pinned_launcher = "publisher"},
    {.name = "publisher_pin_refuses_an_archive_of_another_certificate",
     .archive = Archive::kPinnedByOther,
     .outcome = Outcome::kNotSignedBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "publisher"},
    {.name = "publisher_pin_refuses_an_archive_changed_after_signing",
     .archive = Archive::kPinnedChanged,
     .outcome = Outcome::kNotSignedBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "publisher"},
    // Its file swapped for a copy signed by another certificate, with that
    // certificate's archive beside it: the pin, not the file, names the
    // publisher.
    {.name = "publisher_pin_refuses_after_its_file_was_swapped",
     .archive = Archive::kPinnedByOther,
     .outcome = Outcome::kNotSignedBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "publisher",
     .swap = Swap::kReplacedByOther},
    // The archive pin alone, on an unsigned launcher: exactly those bytes.
    {.name = "archive_pin_runs_its_archive",
     .archive = Archive::kPinned,
     .pinned_launcher = "archive"},
    {.name = "archive_pin_refuses_another_archive",
     .outcome = Outcome::kNotTheArchiveBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "archive"},
    // What the user set reaches neither child: the machine's environment
    // and who the user is do.
    {.name = "user_sets_code_loaders", .user_variables = &kCodeLoadersSet},
    {.name = "user_puts_a_folder_first_in_path", .user_variables = &kUsersFolderFirstSet},
    {.name = "user_points_windir_and_comspec_elsewhere",
     .user_variables = &kSystemFoldersElsewhereSet},
    {.name = "user_sets_variables_in_the_registry", .user_variables = &kThroughUserHive},
    {.name = "user_sets_variables_for_the_nsis_payload",
     .archive = Archive::kNsis,
     .outcome = Outcome::kNsisSequence,
     .user_variables = &kAllSet},
};

// A file of the pinned launchers' (tests/pinned) of the tree under test.
std::string PinnedUnderTest(const std::string& name) {
  return UnderTest((std::string(kPinnedFolder) + "/" + name).c_str(),
                   (std::string(kPinnedInTree) + "/" + name).c_str());
}

// 5.0.388 followed by two million further components (4 MiB): newer, and only
// decided once the whole text has been split.
const std::string kLongVersionText = [] {
  constexpr int kExtraComponents = 1 << 21;
  std::string text = "5.0.388";
  for (int i = 0; i < kExtraComponents; ++i) text += ".1";
  return text;
}();

// What the loader, Windows' or Wine's, looks for in a program's own or
// current folder: DLLs that the launcher's system DLLs, the shell and the
// message box pull in, which are not known DLLs.
constexpr const char* kPlantedDllNames[] = {
    "shcore.dll",      "uxtheme.dll",         "version.dll",  "dwmapi.dll",   "propsys.dll",
    "cryptbase.dll",   "profapi.dll",         "userenv.dll",  "sspicli.dll",  "secur32.dll",
    "winmm.dll",       "msimg32.dll",         "comctl32.dll", "netapi32.dll", "wldp.dll",
    "textshaping.dll", "windows.storage.dll", "edputil.dll",  "apphelp.dll",  "dbghelp.dll",
};

// Fails for every planted DLL that `launcher` loaded. Loads a copy into this
// program first, to show that a load would have left its record.
void ExpectNoPlantedDllLoaded(const std::string& records, const std::string& launcher,
                              const std::string& control_copy) {
  Copy(ToWindowsPath(kPlantedDllPath), control_copy);
  const HMODULE control = LoadLibraryA(control_copy.c_str());
  ASSERT_NE(control, nullptr) << "cannot load " << control_copy << ": " << LastErrorText();
  FreeLibrary(control);
  bool control_recorded = false;
  for (const Record& record : Records(records, kPlantedRecordPrefix)) {
    const std::string loader = Value(record, key::kModule);
    const std::string dll = Value(record, key::kPlantedDll);
    if (SamePath(dll, control_copy)) {
      control_recorded = true;
    } else if (Lower(dll).find(Lower(kProbeDllName)) != std::string::npos) {
      ADD_FAILURE() << loader << " loaded " << dll;
    } else {
      EXPECT_FALSE(SamePath(loader, launcher)) << "the launcher loaded " << dll;
      std::cout << loader << " loaded " << dll << "\n";
    }
  }
  EXPECT_TRUE(control_recorded) << "the planted DLL records nothing";
}

void Install(const Scenario& scenario) {
  switch (scenario.installed) {
    case Installed::kVersion:
      SetVersion(KEY_WOW64_32KEY, scenario.version);
      break;
    case Installed::kKeyWithoutValue:
      CreateProductKey(KEY_WOW64_32KEY);
      break;
    case Installed::kNoKey:
      break;
    case Installed::kLongVersion:
      SetVersion(KEY_WOW64_32KEY, kLongVersionText.c_str());
      break;
    case Installed::kEightByteDword: {
      // What a REG_DWORD cannot hold: the read must fail, not truncate.
      const std::uint64_t too_wide = std::numeric_limits<std::uint64_t>::max();
      UniqueRegKey key = CreateProductKey(KEY_WOW64_32KEY);
      SetVersionValue(key.get(), REG_DWORD, &too_wide, sizeof too_wide);
      break;
    }
  }
  if (scenario.other_view_version != nullptr) {
    SetVersion(KEY_WOW64_64KEY, scenario.other_view_version);
  }
}

// Where the drive-root scenario puts the launcher: a drive letter that the
// e2e_drive test fixture maps to a folder of the build tree.
std::string DriveRoot() {
  const std::string root = std::string(kDriveLetter) + ":\\";
  const std::string probe = "drive-probe-" + std::to_string(GetCurrentProcessId());
  const ScopedFile through_drive(JoinPath(root, probe));
  std::ofstream(through_drive.path()) << probe;
  if (!FileExists(JoinPath(ToWindowsPath(kDriveFolder), probe))) {
    throw std::runtime_error(root + " is not mapped to " + std::string(kDriveFolder) +
                             "; run the test through ctest, whose e2e_drive fixture maps it");
  }
  return root;
}

// Where the row's archive comes from; empty when it has none.
std::string ArchiveSource(Archive archive) {
  switch (archive) {
    case Archive::kExtracts:
    case Archive::kLeavesNothing:
      return ToWindowsPath(kArchiveFixturePath);
    case Archive::kMissing:
      return std::string();
    case Archive::kNsis:
      return UnderTest(kNsisPayloadPath, kArchiveFileName);
    case Archive::kByPublisher:
      return ToWindowsPath(signed_files::kArchiveByPublisher);
    case Archive::kByOther:
      return ToWindowsPath(signed_files::kArchiveByOther);
    case Archive::kChangedAfterSigning:
      return ToWindowsPath(signed_files::kArchiveChangedAfterSigning);
    case Archive::kNsisByPublisher:
      return PinnedUnderTest("varnholt.exe");
    case Archive::kPinned:
      return PinnedUnderTest("archive.exe");
    case Archive::kPinnedOlder:
      return PinnedUnderTest("archive-older.exe");
    case Archive::kPinnedChanged:
      return PinnedUnderTest("archive-changed.exe");
    case Archive::kPinnedByOther:
      return PinnedUnderTest("archive-by-other.exe");
  }
  throw std::invalid_argument("no source for archive " + std::to_string(static_cast<int>(archive)));
}

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

std::string ParentFolder(const std::string& path) {
  const auto slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

bool IsWithin(const std::string& path, const std::string& folder) {
  return SamePath(path, folder) || Lower(path).rfind(Lower(folder) + "\\", 0) == 0;
}

// Takes out the folder that the setup worked in where a process it left
// running (its current folder there, or a file of it held open) kept the
// folder from going, once that process, released when the launcher ended,
// has let it go. Only ever a folder of the launcher's in the Windows
// folder's Temp: the path comes from what a child recorded.
void RemoveLeftovers(const std::string& windows_dir, const std::vector<Record>& setups) {
  if (setups.empty()) return;
  const auto worked_in = setups.front().find(key::kCurrentDir);
  if (worked_in == setups.front().end()) return;
  const std::string folder = worked_in->second;
  if (!SamePath(ParentFolder(folder), JoinPath(windows_dir, kTempFolderName)) ||
      FileNameOf(folder).rfind(kProtectedFolderPrefix, 0) != 0) {
    return;
  }
  constexpr int kAttempts = 50;
  constexpr DWORD kPauseMs = 200;
  for (int attempt = 0; attempt < kAttempts && PathExists(folder); ++attempt) {
    RemovePath(folder);
    if (PathExists(folder)) Sleep(kPauseMs);
  }
  EXPECT_FALSE(PathExists(folder)) << "cannot take out " << folder;
}

class LauncherScenario : public testing::TestWithParam<Scenario> {};

// A setting of the stand-ins', in the machine's environment of the test's
// prefix: the launcher passes its children nothing of its own environment
// but who the user is, and takes the rest from the machine's.
class StandInSetting : public ScopedRegistryVariable {
 public:
  StandInSetting(const char* name, const char* value)
      : ScopedRegistryVariable(HKEY_LOCAL_MACHINE, kMachineEnvironmentKey, name, value) {}
};

void ReplaceMark(std::string& text, const std::string& mark, const std::string& with) {
  for (size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + with.size())) {
    text.replace(at, mark.size(), with);
  }
}

// Every box the launcher may show of its own; a box with other text came
// from the system.
bool IsLaunchersOwnBox(const SeenWindow& window) {
  return window.is_dialog &&
         (window.text == kInstallFirstText || window.text == kRegistryErrorText ||
          window.text == kNotSignedText || window.text == kSignedWithoutPinText ||
          window.text == kAlreadyRunningText || window.text.rfind(kCannotStartPrefix, 0) == 0 ||
          window.text.rfind(kCannotRemovePrefix, 0) == 0 || window.text == kNotTheArchiveText ||
          window.text == kArchiveFailedText || window.text == kPasswordRefusedText);
}

std::string WithoutTrailingLineBreaks(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool IsAllowedSystemBox(const SeenWindow& window, const SystemBoxes* allowed) {
  if (allowed == nullptr || !window.is_dialog || IsLaunchersOwnBox(window)) return false;
  const bool wine = UnderWine();
  for (const SystemBox& box : allowed->boxes) {
    if (box.wine != wine) continue;
    if (box.text != nullptr && WithoutTrailingLineBreaks(window.text) != box.text) continue;
    if (box.names_file != nullptr &&
        Lower(window.caption + "\n" + window.text).find(Lower(box.names_file)) ==
            std::string::npos) {
      continue;
    }
    if (box.stop_icon && window.icon != DialogIcon::kStop) continue;
    return true;
  }
  return false;
}

// What stands in a folder, files and folders alike, one line per entry:
// name, attributes, size and last write. A row compares it before and after the launcher ran.
std::map<std::string, std::string> Listing(const std::string& folder) {
  std::map<std::string, std::string> entries;
  WIN32_FIND_DATAA found;
  const UniqueFindHandle search(FindFirstFileA(JoinPath(folder, "*").c_str(), &found));
  if (!search) return entries;
  do {
    std::ostringstream facts;
    facts << std::hex << found.dwFileAttributes << " " << found.nFileSizeHigh << ":"
          << found.nFileSizeLow << " " << found.ftLastWriteTime.dwHighDateTime << ":"
          << found.ftLastWriteTime.dwLowDateTime;
    const std::string name = found.cFileName;
    // The folder's own entries change with whatever is made or removed in it.
    if (name == "." || name == "..") continue;
    entries[Lower(name)] = facts.str();
  } while (FindNextFileA(search.get(), &found));
  return entries;
}

// Everything in `before` and `after` but `except` must be the same.
void ExpectUnchangedBut(std::map<std::string, std::string> before,
                        std::map<std::string, std::string> after, const std::string& except,
                        const std::string& folder) {
  before.erase(Lower(except));
  after.erase(Lower(except));
  // The launcher makes the folder it runs the children in there, and
  // removes it again; that the folder went is checked apart.
  before.erase(Lower(kTempFolderName));
  after.erase(Lower(kTempFolderName));
  for (const auto& entry : before) {
    const auto now = after.find(entry.first);
    EXPECT_TRUE(now != after.end() && now->second == entry.second)
        << folder << "\\" << entry.first << " changed or went: " << entry.second << " -> "
        << (now == after.end() ? "gone" : now->second);
  }
  for (const auto& entry : after) {
    EXPECT_TRUE(before.count(entry.first) == 1) << folder << "\\" << entry.first << " appeared";
  }
}

// What the launcher spent between the first and the last of the driver's
// samples inside [from, to] (100 ns ticks).
struct Spent {
  std::uint64_t span = 0;  // between those samples
  std::uint64_t processor_time = 0;
  std::int64_t wakeups = -1;  // of its main thread; -1: not known
};

Spent SpentWithin(const std::vector<ProcessorSample>& samples, std::uint64_t from,
                  std::uint64_t to) {
  const ProcessorSample* first = nullptr;
  const ProcessorSample* last = nullptr;
  for (const auto& sample : samples) {
    if (sample.time < from || sample.time > to) continue;
    if (first == nullptr) first = &sample;
    last = &sample;
  }
  Spent spent;
  if (first == nullptr) return spent;
  spent.span = last->time - first->time;
  spent.processor_time = last->processor_time - first->processor_time;
  if (first->wakeups >= 0 && last->wakeups >= 0) spent.wakeups = last->wakeups - first->wakeups;
  return spent;
}

// What a scenario's run left behind, for its outcome's checker to read.
struct Observed {
  const Scenario& scenario;
  const ProgramRun& run;
  std::vector<const SeenWindow*> visible;  // the launcher's windows that were shown
  std::string seen;                        // those, described for a failure message
  std::vector<Record> archives;
  std::vector<Record> setups;
  std::string windows_dir;
  std::string work_dir;             // the launcher's current folder
  std::string app_dir;              // the launcher's folder
  std::string user_temp;            // the TEMP folder of the user who started it
  std::string archive;              // beside the launcher
  std::string archive_fingerprint;  // of its bytes (see FileFingerprint)
  std::string setup_target;         // where the archive unpacks the setup
  std::string nsis_log;
  std::map<std::string, std::string> windows_before;  // Listing of windows_dir
  std::map<std::string, std::string> windows_after;
  std::vector<std::string> closed_folder_windows;
  // What the recycle bin held from the setup's path before the run.
  std::vector<std::string> recycled_before;
  std::vector<LoggedEvent> events;  // in unattended rows
  // What the run recorded for removal when Windows next starts.
  std::vector<std::string> pending;
};

// A box shown on the launcher's behalf is owned by a window of the
// launcher's that was never shown.
void ExpectOwnedByAHiddenWindowOfTheLauncher(const SeenWindow& box, const Observed& o) {
  EXPECT_TRUE(box.owner_in_process) << "the box has no owner of the launcher's";
  EXPECT_FALSE(box.owner_visible) << "the box's owner was visible";
  const SeenWindow* owner = Find(o.run.windows, box.owner);
  ASSERT_NE(owner, nullptr) << "the box's owner is not a top-level window of the launcher";
  EXPECT_FALSE(owner->ever_visible) << "the box's owner was shown: " << Describe(*owner);
}

// Fails on every visible window but the system boxes that the row allows.
void ExpectSystemBoxes(const Observed& o) {
  const SystemBoxes* allowed = o.scenario.system_boxes;
  for (const SeenWindow* window : o.visible) {
    if (!IsAllowedSystemBox(*window, allowed)) {
      ADD_FAILURE() << "a window that is not "
                    << (allowed != nullptr ? allowed->name : "allowed in this row") << ": "
                    << Describe(*window);
    }
    if (window->is_dialog) std::cout << "system box: " << Describe(*window) << "\n";
  }
}

// The setup's file went for good: into no recycle bin, and so, under Wine,
// whose recycle bin it is, not into the Linux user's trash either.
void CheckDeletedForGood(const Observed& o) {
  const std::vector<std::string> recycled = RecycledFrom(o.setup_target);
  EXPECT_EQ(recycled.size(), o.recycled_before.size())
      << o.setup_target << " went into the recycle bin: " << testing::PrintToString(recycled);
  const std::vector<std::string> trashed = TrashedFrom(o.setup_target);
  EXPECT_TRUE(trashed.empty()) << o.setup_target << " went into the Linux user's trash: "
                               << testing::PrintToString(trashed);
}

void CheckIdleWait(const Record& s, const Observed& o) {
  const double waited = static_cast<double>(Ticks(s, key::kEnd) - Ticks(s, key::kStart));
  ASSERT_GE(waited, kLongSetupMs * kTicksPerMs) << "the setup did not run long";
  const Spent spent = SpentWithin(o.run.samples, Ticks(s, key::kStart), Ticks(s, key::kEnd));
  ASSERT_GE(static_cast<double>(spent.span), kIdleSpanShare * waited)
      << "too few samples of the launcher while the setup ran";
  std::cout << "launcher processor time " << spent.processor_time / kTicksPerMs << " ms and "
            << spent.wakeups << " wakeups of its main thread over " << spent.span / kTicksPerMs
            << " ms of the setup's run\n";
  EXPECT_LT(static_cast<double>(spent.processor_time), kIdleShare * spent.span)
      << "the launcher kept the processor busy while it waited";
  ASSERT_GE(spent.wakeups, 0) << "cannot count the wakeups of the launcher's main thread";
  EXPECT_LE(spent.wakeups, kIdleWakeups)
      << "the launcher's main thread kept waking up while it waited";
}

// What runs elevated came only from where only administrators write: the
// archive from a copy of its bytes, under its own name, in a new folder of
// the Windows folder's Temp, which the copy and the folder left again; both
// children in that folder, with it as TEMP and TMP, none of the user's
// folders anywhere.
void CheckRanProtected(const Observed& o, const Record& archive, const Record& setup) {
  const std::string copy = Value(archive, key::kModule);
  const std::string folder = ParentFolder(copy);
  EXPECT_TRUE(SamePath(ParentFolder(folder), JoinPath(o.windows_dir, kTempFolderName)))
      << "the archive ran from " << copy;
  EXPECT_EQ(FileNameOf(folder).rfind(kProtectedFolderPrefix, 0), 0u) << folder;
  EXPECT_TRUE(SamePath(FileNameOf(copy), kArchiveFileName)) << copy;
  EXPECT_EQ(Value(archive, key::kFingerprint), o.archive_fingerprint)
      << "the archive that ran is not a copy of " << o.archive;
  EXPECT_FALSE(PathExists(folder)) << folder << " was left behind";
  // Held by the launcher while it ran: nobody could change or swap it.
  EXPECT_EQ(Value(archive, key::kOwnWrite), kDenied) << "the copy could be opened for writing";
  EXPECT_EQ(Value(archive, key::kOwnDelete), kDenied) << "the copy could be opened for deleting";
  for (const Record* child : {&archive, &setup}) {
    const std::string who = Value(*child, key::kModule);
    for (const char* place : {key::kCurrentDir, key::kTemp, key::kTmp}) {
      const std::string value = Value(*child, place);
      EXPECT_TRUE(SamePath(value, folder)) << who << ": " << place << " " << value;
      for (const std::string& users : {o.app_dir, o.work_dir, o.user_temp}) {
        EXPECT_FALSE(IsWithin(value, users)) << who << ": " << place << " " << value;
      }
    }
  }
}

void CheckWholeSequence(const Observed& o) {
  EXPECT_TRUE(o.visible.empty()) << "the launcher showed windows:" << o.seen;
  ASSERT_EQ(o.archives.size(), 1u) << "archive runs";
  const Record& a = o.archives.front();

  const std::string expected = ArchiveSwitches(o.windows_dir, kArchivePassword);
  EXPECT_TRUE(Value(a, key::kTail) == expected)
      << "the archive got \"" << Masked(Value(a, key::kTail)) << "\", expected \""
      << Masked(expected) << "\"";
  EXPECT_EQ(Value(a, key::kShowWindow), std::to_string(SW_SHOWNORMAL));

  ASSERT_EQ(o.setups.size(), 1u) << "setup runs";
  const Record& s = o.setups.front();
  EXPECT_EQ(Value(s, key::kTail), "");
  EXPECT_TRUE(SamePath(Value(s, key::kModule), o.setup_target)) << Value(s, key::kModule);
  EXPECT_EQ(Value(s, key::kShowWindow), std::to_string(SW_SHOWNORMAL));
  CheckRanProtected(o, a, s);

  ASSERT_NE(Ticks(a, key::kEnd), 0u) << "the archive was still running";
  ASSERT_NE(Ticks(s, key::kEnd), 0u) << "the setup was still running when the launcher ended";
  EXPECT_GT(Ticks(s, key::kStart), Ticks(a, key::kEnd))
      << "the setup started before the archive had ended";
  ASSERT_NE(o.run.exit_time, 0u);
  EXPECT_LT(Ticks(s, key::kEnd), o.run.exit_time) << "the launcher ended before the setup";
  EXPECT_FALSE(FileExists(o.setup_target)) << o.setup_target << " was not deleted";
  if (o.scenario.fault_variable == kSetupBroadcastVariable) {
    EXPECT_EQ(Value(s, key::kBroadcast), kBroadcastReturned)
        << "the setup's broadcast did not return";
  }
  if (o.scenario.measure_idle_wait) CheckIdleWait(s, o);
  if (o.scenario.deleted_for_good) CheckDeletedForGood(o);
}

// The archive and the setup ran; the setup's file was to be removed, which
// the removal may fail at, and it touches nothing else.
void CheckSetupRanAndStayedAlone(const Observed& o) {
  // The shell may report a file it cannot delete in a box of its own.
  ExpectSystemBoxes(o);
  ASSERT_EQ(o.archives.size(), 1u) << "archive runs";
  ASSERT_EQ(o.setups.size(), 1u) << "setup runs";
  ASSERT_NE(Ticks(o.setups.front(), key::kEnd), 0u) << "the setup was still running";
  ExpectUnchangedBut(o.windows_before, o.windows_after, kSetupFileName, o.windows_dir);
}

void CheckSetupHeld(const Observed& o) {
  CheckSetupRanAndStayedAlone(o);
  if (testing::Test::HasFatalFailure()) return;
  const DWORD attributes = GetFileAttributesA(o.setup_target.c_str());
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "a file held open was deleted";
}

void CheckSetupReadOnly(const Observed& o) {
  CheckSetupRanAndStayedAlone(o);
  if (testing::Test::HasFatalFailure()) return;
  const DWORD attributes = GetFileAttributesA(o.setup_target.c_str());
  if (UnderWine()) {
    // Wine's shell refuses to delete a read-only file; the file stays as the
    // archive left it.
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "Wine's shell deleted it";
    EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u) << "no longer read-only";
  } else {
    // Windows' shell deletes a read-only file when it asks no confirmation.
    EXPECT_EQ(attributes, INVALID_FILE_ATTRIBUTES) << o.setup_target << " was not deleted";
  }
}

void CheckNsisSequence(const Observed& o) {
  EXPECT_TRUE(o.visible.empty()) << "the launcher showed windows:" << o.seen;
  std::ifstream in(o.nsis_log, std::ios::binary);
  std::string log{std::istreambuf_iterator<char>(in), {}};
  // It ran from a copy, with the copy's folder as TEMP.
  const auto line = [&log](const std::string& text) {
    const size_t end = log.find(demo_log::kLineEnd);
    if (log.rfind(text, 0) != 0 || end == std::string::npos) return std::string();
    std::string value = log.substr(text.size(), end - text.size());
    log.erase(0, end + std::strlen(demo_log::kLineEnd));
    return value;
  };
  const std::string copy = line(demo_log::kArchiveRanFrom);
  std::string temp = line(demo_log::kArchiveTemp);
  if (!temp.empty() && temp.back() == '\\') temp.pop_back();
  EXPECT_TRUE(SamePath(ParentFolder(ParentFolder(copy)), JoinPath(o.windows_dir, kTempFolderName)))
      << "the archive ran from " << copy;
  EXPECT_TRUE(SamePath(FileNameOf(copy), kArchiveFileName)) << copy;
  EXPECT_TRUE(SamePath(temp, ParentFolder(copy))) << "its TEMP was " << temp;
  EXPECT_FALSE(PathExists(ParentFolder(copy))) << ParentFolder(copy) << " was left behind";
  // The archive masks the password in its log itself.
  const std::string expected =
      demo_log::kArchiveSwitches + ArchiveSwitches(o.windows_dir, demo_log::kPasswordMask) +
      demo_log::kLineEnd + demo_log::kArchivePasswordAccepted + demo_log::kLineEnd +
      demo_log::kArchiveWrote + o.setup_target + demo_log::kLineEnd + demo_log::kArchiveExitCode +
      "0" + demo_log::kLineEnd + demo_log::kSetupRanFrom + o.setup_target + demo_log::kLineEnd +
      demo_log::kSetupTail + demo_log::kSetupTailEnd + demo_log::kLineEnd;
  EXPECT_EQ(log.find(kArchivePassword), std::string::npos) << "the log holds the password";
  EXPECT_TRUE(log == expected) << "the log:\n" << Masked(log) << "expected:\n" << expected;
  EXPECT_FALSE(FileExists(o.setup_target)) << o.setup_target << " was not deleted";
}

void ExpectCannotStartBox(const Observed& o);

void CheckSetupIsFolder(const Observed& o) {
  // Not a program: the launcher says that it cannot start it.
  ExpectCannotStartBox(o);
  EXPECT_TRUE(o.setups.empty()) << "a setup was run";
  ASSERT_EQ(o.archives.size(), 1u) << "archive runs";
  EXPECT_TRUE(o.closed_folder_windows.empty()) << "the folder was opened in another program: "
                                               << testing::PrintToString(o.closed_folder_windows);
  // The folder was never the launcher's: it and what it holds stay.
  const DWORD attributes = GetFileAttributesA(o.setup_target.c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      << "the folder " << o.setup_target << " was removed";
  const std::string kept = JoinPath(o.setup_target, kKeptFileName);
  EXPECT_TRUE(FileExists(kept)) << kept << " was removed";
  ExpectUnchangedBut(o.windows_before, o.windows_after, kSetupFileName, o.windows_dir);
}

// Unattended, what the box would have said went to the event log, once,
// under the launcher's source, as an event of `type`.
void CheckLogged(const Observed& o, const std::string& text, WORD type) {
  ASSERT_EQ(o.events.size(), 1u) << "the events logged:" << Describe(o.events);
  EXPECT_EQ(o.events.front().text, text);
  EXPECT_EQ(o.events.front().type, type);
  EXPECT_EQ(o.events.front().source, kEventSource);
}

// The launcher showed exactly its own box, with `text` and `icon`, owned by
// a window of its own that was never shown. Unattended, it logged the text
// instead (see CheckLogged).
void ExpectLaunchersBox(const Observed& o, const std::string& text, DialogIcon icon) {
  if (o.scenario.unattended) {
    CheckLogged(o, text,
                icon == DialogIcon::kStop ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE);
    return;
  }
  ASSERT_EQ(o.visible.size(), 1u) << "expected exactly the box; seen:" << o.seen;
  const SeenWindow& box = *o.visible.front();
  ASSERT_TRUE(box.is_dialog) << o.seen;
  EXPECT_TRUE(box.answered);
  EXPECT_EQ(box.text, text);
  EXPECT_EQ(box.caption, o.scenario.box_caption);
  EXPECT_EQ(box.icon, icon) << box.icon_detail;
  ExpectOwnedByAHiddenWindowOfTheLauncher(box, o);
}

// The launcher's box, and nothing started.
void CheckLaunchersBox(const Observed& o, const std::string& text, DialogIcon icon) {
  EXPECT_TRUE(o.archives.empty()) << "the archive was run";
  EXPECT_TRUE(o.setups.empty()) << "a setup was run";
  ExpectLaunchersBox(o, text, icon);
}

// The launcher's own box for what it could not start.
void ExpectCannotStartBox(const Observed& o) {
  ASSERT_NE(o.scenario.cannot_start, nullptr) << "the row names no box";
  ExpectLaunchersBox(o, CannotStartText(*o.scenario.cannot_start), DialogIcon::kStop);
}

void CheckInstallFirstBox(const Observed& o) {
  CheckLaunchersBox(o, kInstallFirstText, DialogIcon::kInformation);
}

void CheckRegistryErrorBox(const Observed& o) {
  CheckLaunchersBox(o, kRegistryErrorText, DialogIcon::kStop);
}

// Refused: the box says why, and the archive, the setup program planted in
// the Windows folder and everything else there stay as they were.
void CheckRefused(const Observed& o, const std::string& text) {
  CheckLaunchersBox(o, text, DialogIcon::kStop);
  EXPECT_TRUE(FileExists(o.archive)) << o.archive << " was removed";
  EXPECT_TRUE(FileExists(o.setup_target)) << o.setup_target << " was removed";
  ExpectUnchangedBut(o.windows_before, o.windows_after, std::string(), o.windows_dir);
}

void CheckNotSignedBox(const Observed& o) { CheckRefused(o, kNotSignedText); }

void CheckSignedWithoutPin(const Observed& o) { CheckRefused(o, kSignedWithoutPinText); }

void CheckEarlierSetupHeld(const Observed& o) {
  CheckRefused(o, CannotStartText(*o.scenario.cannot_start));
}

void CheckNotTheArchiveBox(const Observed& o) { CheckRefused(o, kNotTheArchiveText); }

// The archive ran once, failed and left nothing: the box says so, with its
// exit code, and never the password; no setup was run, nothing was left.
void CheckArchiveFailedBox(const Observed& o) {
  ASSERT_NE(o.scenario.archive_failed_text, nullptr) << "the row names no box";
  ExpectLaunchersBox(o, o.scenario.archive_failed_text, DialogIcon::kStop);
  EXPECT_EQ(std::string(o.scenario.archive_failed_text).find(kArchivePassword), std::string::npos);
  EXPECT_TRUE(o.setups.empty()) << "a setup was run";
  ASSERT_EQ(o.archives.size(), 1u) << "archive runs";
  EXPECT_NE(Value(o.archives.front(), key::kExitCode), "0");
  EXPECT_FALSE(FileExists(o.setup_target)) << o.setup_target << " appeared";
  ExpectUnchangedBut(o.windows_before, o.windows_after, std::string(), o.windows_dir);
}

void CheckSetupNotAProgram(const Observed& o) {
  // The launcher says that it cannot start the file; the removal runs all
  // the same.
  ExpectCannotStartBox(o);
  EXPECT_TRUE(o.setups.empty()) << "a setup was run";
  ASSERT_EQ(o.archives.size(), 1u) << "archive runs";
  EXPECT_EQ(Value(o.archives.front(), key::kExitCode), "0");
  ASSERT_NE(Ticks(o.archives.front(), key::kEnd), 0u) << "the archive was still running";
  EXPECT_FALSE(FileExists(o.setup_target)) << o.setup_target << " was not removed";
}

// The archive could not be copied where it may run: the launcher says so,
// and runs and deletes nothing.
void CheckNothingRuns(const Observed& o) {
  ExpectCannotStartBox(o);
  EXPECT_TRUE(o.setups.empty()) << "a setup was run";
  EXPECT_TRUE(o.archives.empty()) << "an archive was run";
  EXPECT_TRUE(FileExists(o.setup_target)) << o.setup_target << " was deleted";
  ExpectUnchangedBut(o.windows_before, o.windows_after, std::string(), o.windows_dir);
}

// The archive ended with 0 yet left nothing: the setup program it should
// have left is named as not found.
void CheckArchiveOnly(const Observed& o) {
  ExpectCannotStartBox(o);
  EXPECT_TRUE(o.setups.empty()) << "a setup was run";
  ASSERT_EQ(o.archives.size(), 1u) << "archive runs";
  EXPECT_EQ(Value(o.archives.front(), key::kExitCode), "0");
  EXPECT_FALSE(FileExists(o.setup_target)) << o.setup_target << " appeared";
}

// The setup's file in its TEMP, held by the process it left behind, and
// the folder that holds it, are recorded for removal at restart, file first;
// the rest went as usual.
void CheckLeftForRestart(const Observed& o) {
  EXPECT_TRUE(o.visible.empty()) << "the launcher showed windows:" << o.seen;
  ASSERT_EQ(o.archives.size(), 1u) << "archive runs";
  ASSERT_EQ(o.setups.size(), 1u) << "setup runs";
  const std::string held = Value(o.setups.front(), key::kHeldFile);
  ASSERT_FALSE(held.empty()) << "the setup left no held file";
  const std::string folder = ParentFolder(held);
  EXPECT_TRUE(SamePath(folder, Value(o.setups.front(), key::kTemp))) << held;
  EXPECT_FALSE(FileExists(o.setup_target)) << o.setup_target << " was not deleted";
  // The helper that holds it is running, which keeps its file too.
  const std::string recorded = testing::PrintToString(o.pending);
  ASSERT_FALSE(o.pending.empty()) << "nothing recorded for removal at restart";
  EXPECT_TRUE(SamePath(o.pending.back(), folder)) << "the folder is not last: " << recorded;
  EXPECT_TRUE(std::any_of(o.pending.begin(), o.pending.end(), [&held](const std::string& path) {
    return SamePath(path, held);
  })) << recorded;
  for (const std::string& path : o.pending) {
    EXPECT_TRUE(IsWithin(path, folder)) << "recorded from elsewhere: " << path;
  }
}

// What the launcher was started with: `environment`, or this process's own
// where that is empty.
bool LaunchersVariable(const std::vector<wchar_t>& environment, const std::string& name,
                       std::string& value) {
  if (environment.empty()) {
    if (GetEnvironmentVariableA(name.c_str(), nullptr, 0) == 0) return false;
    value = EnvironmentVariable(name.c_str());
    return true;
  }
  for (const wchar_t* entry = environment.data(); *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::string text = Narrow(entry);
    if (text.size() > name.size() && text[name.size()] == '=' &&
        Lower(text.substr(0, name.size())) == Lower(name)) {
      value = text.substr(name.size() + 1);
      return true;
    }
  }
  return false;
}

// The NSIS payload's setup program as it was started, from what it wrote
// beside the demo log: its environment, as a stand-in records it.
Record NsisSetupRecord(const std::string& nsis_log, const std::string& setup) {
  Record record{{key::kModule, setup}};
  std::ifstream in(nsis_log + demo_log::kSetupEnvironmentSuffix, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t equals = line.find('=', 1);
    if (line.empty() || line[0] == '=' || equals == std::string::npos) continue;
    record[key::kVariablePrefix + Lower(line.substr(0, equals))] = line.substr(equals + 1);
  }
  return record;
}

// The environment Windows builds for a program the user starts: the
// machine's, then the user's own from the user's hive.
std::vector<wchar_t> UsersEnvironment() {
  UniqueHandle token;
  void* block = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, token.put()) ||
      !CreateEnvironmentBlock(&block, token.get(), FALSE)) {
    throw std::runtime_error("cannot build the user's environment: " + LastErrorText());
  }
  const wchar_t* end = static_cast<const wchar_t*>(block);
  while (*end != L'\0') end += wcslen(end) + 1;
  std::vector<wchar_t> environment(static_cast<const wchar_t*>(block), end + 1);
  DestroyEnvironmentBlock(block);
  return environment;
}

// Neither child took what the user set from the launcher; both have who the
// user is as the launcher had it.
void CheckUserVariables(const Observed& o, const std::vector<Record>& children,
                        const std::vector<wchar_t>& launcher_environment) {
  const std::string interpreter = JoinPath(JoinPath(o.windows_dir, "system32"), "cmd.exe");
  for (const Record& record : children) {
    const Record* child = &record;
    const std::string who = FileNameOf(Value(*child, key::kModule)) + ": ";
    for (const UserVariable& variable : o.scenario.user_variables->variables) {
      std::string value = "<none>";
      const bool has = RecordedVariable(*child, variable.name, value);
      const std::string seen = who + variable.name + "=" + value;
      switch (variable.seen) {
        case Seen::kNothing:
          EXPECT_FALSE(has) << seen;
          break;
        case Seen::kNoUsersFolder:
          EXPECT_EQ(Lower(value).find(Lower(o.app_dir)), std::string::npos) << seen;
          break;
        case Seen::kWindowsFolder:
          EXPECT_TRUE(has && SamePath(value, o.windows_dir)) << seen;
          break;
        case Seen::kSystemInterpreter:
          EXPECT_TRUE(has && SamePath(value, interpreter)) << seen;
          break;
      }
    }
    for (const char* name : {"USERPROFILE", "APPDATA"}) {
      std::string launchers = "<none>";
      std::string childs = "<none>";
      LaunchersVariable(launcher_environment, name, launchers);
      RecordedVariable(*child, name, childs);
      EXPECT_EQ(childs, launchers) << who << name;
    }
  }
}

// How often the row looks whether the first launcher's archive has started.
constexpr DWORD kSecondLauncherPollMs = 50;

// A second launcher, started while the first one's archive ran, showed that
// the first one runs (which it can only tell while the first holds the
// install), started nothing (the first run's checks count one archive and
// one setup) and ended with 0.
void CheckSecondLauncher(const Observed& o, const ProgramRun& second) {
  const std::string seen = DescribeAll(second.windows);
  ASSERT_FALSE(second.timed_out) << "the second launcher did not end; its windows:" << seen;
  EXPECT_EQ(second.exit_code, 0u);
  if (o.scenario.unattended) {
    // The first one logs nothing of its own in a whole install.
    CheckLogged(o, kAlreadyRunningText, EVENTLOG_INFORMATION_TYPE);
    return;
  }
  std::vector<const SeenWindow*> visible;
  for (const auto& window : second.windows) {
    if (window.ever_visible) visible.push_back(&window);
  }
  ASSERT_EQ(visible.size(), 1u) << "expected exactly the box; seen:" << seen;
  const SeenWindow& box = *visible.front();
  ASSERT_TRUE(box.is_dialog) << seen;
  EXPECT_TRUE(box.answered);
  EXPECT_EQ(box.text, kAlreadyRunningText);
  EXPECT_EQ(box.caption, kInstallFirstCaption);
  EXPECT_EQ(box.icon, DialogIcon::kInformation) << box.icon_detail;
}

using Checker = void (*)(const Observed&);

Checker CheckerFor(Outcome outcome) {
  switch (outcome) {
    case Outcome::kWholeSequence:
      return CheckWholeSequence;
    case Outcome::kInstallFirstBox:
      return CheckInstallFirstBox;
    case Outcome::kRegistryErrorBox:
      return CheckRegistryErrorBox;
    case Outcome::kNothingRuns:
      return CheckNothingRuns;
    case Outcome::kArchiveOnly:
      return CheckArchiveOnly;
    case Outcome::kSetupHeld:
      return CheckSetupHeld;
    case Outcome::kSetupReadOnly:
      return CheckSetupReadOnly;
    case Outcome::kSetupIsFolder:
      return CheckSetupIsFolder;
    case Outcome::kNsisSequence:
      return CheckNsisSequence;
    case Outcome::kSetupNotAProgram:
      return CheckSetupNotAProgram;
    case Outcome::kNotSignedBox:
      return CheckNotSignedBox;
    case Outcome::kSignedWithoutPin:
      return CheckSignedWithoutPin;
    case Outcome::kEarlierSetupHeld:
      return CheckEarlierSetupHeld;
    case Outcome::kNotTheArchiveBox:
      return CheckNotTheArchiveBox;
    case Outcome::kArchiveFailedBox:
      return CheckArchiveFailedBox;
    case Outcome::kLeftForRestart:
      return CheckLeftForRestart;
  }
  throw std::invalid_argument("no checker for outcome " +
                              std::to_string(static_cast<int>(outcome)));
}

// When a program that Wine was starting ends before it has finished
// starting, CreateProcess fails with ERROR_INTERNAL_ERROR, and the launcher
// says so in its box. Seen in CI about once in a thousand starts of the
// 32-bit stand-ins through the emulation; no verdict on the launcher. That
// box under Wine; nullptr when the launcher showed none.
const SeenWindow* WineEndedAStartOfTheLaunchers(const std::vector<SeenWindow>& windows) {
  if (!UnderWine()) return nullptr;
  const std::string reason = ErrorText(ERROR_INTERNAL_ERROR);
  for (const SeenWindow& window : windows) {
    for (const char* file : kChildFileNames) {
      if (window.text == kCannotStartPrefix + std::string(file) + ": " + reason) return &window;
    }
  }
  return nullptr;
}

// Runs the row; when `may_run_again` and Wine ended a start of the launcher's
// before it was done, stops before any check and sets `wine_ended_a_start`.
void RunRow(const Scenario& scenario, bool may_run_again, bool& wine_ended_a_start) {
  wine_ended_a_start = false;
  const std::string windows_dir = WindowsDirectory();
  const InstalledProductGuard registry;
  Install(scenario);

  const ScopedFolder test_folder(NewTestFolderPath());
  const ScopedFolder records(JoinPath(test_folder.path(), "records"));
  const ScopedFolder work(JoinPath(test_folder.path(), "work"));
  // The launcher's folder, as the wide functions name it, and as the ANSI
  // ones do, which the stand-ins record.
  std::wstring app_dir_w;
  // Taken out again, also from the drive root, which outlives the test.
  std::deque<ScopedFile> placed;
  if (scenario.place == Place::kDriveRoot) {
    app_dir_w = Widen(DriveRoot());
  } else {
    app_dir_w = JoinPath(Widen(test_folder.path()), scenario.folder_name);
    if (!CreateDirectoryW(app_dir_w.c_str(), nullptr)) {
      FAIL() << "cannot create " << Narrow(app_dir_w) << ": " << LastErrorText();
    }
  }
  const std::string app_dir = Narrow(app_dir_w);
  if (!FitsAnsiCodePage(scenario.folder_name)) {
    ASSERT_FALSE(PathExists(app_dir)) << "the ANSI code page names the folder after all";
  }
  const std::wstring launcher_w = JoinPath(app_dir_w, Widen(scenario.launcher_name));
  const std::wstring archive_w = JoinPath(app_dir_w, Widen(kArchiveFileName));
  const std::string launcher = Narrow(launcher_w);
  const std::string archive = Narrow(archive_w);
  const std::string setup_target = JoinPath(windows_dir, kSetupFileName);
  // Copies of the setup stand-in where a launcher that resolves the setup's
  // name against the wrong folder would find, run and delete them.
  const std::vector<std::wstring> decoys = {JoinPath(app_dir_w, Widen(kSetupFileName)),
                                            Widen(JoinPath(work.path(), kSetupFileName)),
                                            Widen(JoinPath(SystemDirectory(), kSetupFileName))};
  placed.emplace_back(launcher);
  placed.emplace_back(archive);
  for (const auto& decoy : decoys) placed.emplace_back(Narrow(decoy));
  const ScopedFile setup_in_windows(setup_target);
  // Whatever of the setup a run let Wine move into the Linux user's trash
  // leaves it again.
  const ScopedTrashSweep trash(setup_target);
  const std::vector<std::string> recycled_before =
      scenario.deleted_for_good ? RecycledFrom(setup_target) : std::vector<std::string>();

  Copy(scenario.pinned_launcher != nullptr
           ? PinnedUnderTest(std::string(scenario.pinned_launcher) + "/" + kLauncherFileName)
       : scenario.signed_launcher
           ? SignedUnderTest(signed_files::kLauncher, signed_files::kReleaseLauncher)
           : UnderTest(kLauncherPath, kLauncherFileName),
       launcher_w);
  // Between the launcher's start and its first instruction.
  const std::wstring moved_w = launcher_w + L".moved";
  std::function<void()> swap;
  if (scenario.swap != Swap::kNone) {
    placed.emplace_back(Narrow(moved_w));
    swap = [&] {
      if (!MoveFileW(launcher_w.c_str(), moved_w.c_str())) {
        throw std::runtime_error("cannot rename the started launcher away: " + LastErrorText());
      }
      if (scenario.swap == Swap::kReplacedByOther) {
        Copy(PinnedUnderTest("launcher-by-other.exe"), launcher_w);
      }
    };
  }
  const std::string archive_source = ArchiveSource(scenario.archive);
  if (!archive_source.empty()) Copy(archive_source, archive_w);
  for (const auto& decoy : decoys) Copy(ToWindowsPath(kSetupFixturePath), decoy);
  if (scenario.plant_setup) Copy(ToWindowsPath(kSetupFixturePath), setup_target);
  UniqueHandle earlier_reader;
  if (scenario.earlier_setup == Earlier::kHeldOpen) {
    earlier_reader.reset(CreateFileA(setup_target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(earlier_reader) << "cannot hold the earlier setup open: " << LastErrorText();
  } else if (scenario.earlier_setup == Earlier::kReadOnly) {
    ASSERT_TRUE(SetFileAttributesA(setup_target.c_str(), FILE_ATTRIBUTE_READONLY))
        << LastErrorText();
  }
  if (scenario.plant_dlls) {
    for (const char* name : kPlantedDllNames) {
      for (const std::string& folder : {app_dir, work.path()}) {
        placed.emplace_back(JoinPath(folder, name));
        Copy(ToWindowsPath(kPlantedDllPath), placed.back().path());
      }
    }
    // The name the children ask for, in every folder of the user's where a
    // child might look.
    for (const std::string& folder : {app_dir, work.path(), TempDirectory()}) {
      placed.emplace_back(JoinPath(folder, kProbeDllName));
      Copy(ToWindowsPath(kPlantedDllPath), placed.back().path());
    }
  }
  UniqueHandle archive_writer;
  if (scenario.archive_held_for_writing) {
    archive_writer.reset(CreateFileW(archive_w.c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(archive_writer) << "cannot open the archive for writing: " << LastErrorText();
  }

  const StandInSetting record_dir(kRecordDirVariable, records.path().c_str());
  // A planted DLL that the launcher, or this driver, loads records through
  // their own environment.
  const ScopedEnvironmentVariable own_record_dir(kRecordDirVariable, records.path().c_str());
  const StandInSetting leave_nothing(kArchiveLeavesNothingVariable,
                                     scenario.archive == Archive::kLeavesNothing ? "1" : nullptr);
  const std::string nsis_log = JoinPath(test_folder.path(), "nsis.log");
  const StandInSetting nsis_log_variable(
      demo_log::kVariable, scenario.outcome == Outcome::kNsisSequence ? nsis_log.c_str() : nullptr);
  std::unique_ptr<StandInSetting> fault;
  if (scenario.fault_variable != nullptr) {
    fault = std::make_unique<StandInSetting>(scenario.fault_variable, scenario.fault_value);
  }
  const StandInSetting archive_run_ms(kArchiveRunMsVariable, scenario.archive_run_ms);
  // What the user set, where the user set it; and the environment the
  // launcher starts with, built from the user's hive in that case (empty:
  // this process's).
  std::vector<std::unique_ptr<ScopedEnvironmentVariable>> users_variables;
  std::vector<std::unique_ptr<ScopedRegistryVariable>> users_hive;
  std::vector<wchar_t> launcher_environment;
  if (scenario.user_variables != nullptr) {
    for (const UserVariable& variable : scenario.user_variables->variables) {
      std::string value = variable.value;
      ReplaceMark(value, kUsersFolderMark, app_dir);
      ReplaceMark(value, kEarlierValueMark, EnvironmentVariable(variable.name));
      if (scenario.user_variables->set_in == SetIn::kLauncherEnvironment) {
        users_variables.push_back(
            std::make_unique<ScopedEnvironmentVariable>(variable.name, value.c_str()));
      } else {
        users_hive.push_back(std::make_unique<ScopedRegistryVariable>(
            HKEY_CURRENT_USER, kUserEnvironmentKey, variable.name, value.c_str()));
      }
    }
    if (scenario.user_variables->set_in == SetIn::kUserHive) {
      launcher_environment = UsersEnvironment();
    }
  }
  // The setup's holder keeps the file until the launcher has ended, however
  // long the launcher takes to try the removal.
  const std::string release_name = "tqp-e2e-release-" + std::to_string(GetCurrentProcessId());
  UniqueHandle release_holder;
  std::unique_ptr<StandInSetting> hold;
  if (scenario.outcome == Outcome::kSetupHeld || scenario.outcome == Outcome::kLeftForRestart) {
    release_holder.reset(CreateEventA(nullptr, TRUE, FALSE, release_name.c_str()));
    ASSERT_TRUE(release_holder) << "no event to release the holder: " << LastErrorText();
    hold = std::make_unique<StandInSetting>(kSetupHoldEventVariable, release_name.c_str());
  }

  // Opening a folder shows it in a window of another program, which a user
  // would close; the launcher waits for that program if the shell started one.
  std::unique_ptr<FolderWindowCloser> folder_windows;
  if (scenario.outcome == Outcome::kSetupIsFolder) {
    folder_windows = std::make_unique<FolderWindowCloser>(kSetupFileName);
  }
  std::unique_ptr<InvisibleDesktop> unseen;
  std::unique_ptr<EventLogWatch> event_log;
  if (scenario.unattended) {
    unseen = std::make_unique<InvisibleDesktop>();
    event_log = std::make_unique<EventLogWatch>();
  }
  // A row whose children leave something running records its folder for
  // removal at restart; the row takes that out again.
  const PendingRenamesGuard pending;
  const auto windows_before = Listing(windows_dir);
  // The second launcher, started once the first one's archive has.
  ProgramRun second_run;
  std::string second_failure;
  std::thread second;
  if (scenario.started_twice) {
    second = std::thread([&] {
      try {
        const ULONGLONG deadline = GetTickCount64() + kLauncherTimeLimitMs;
        while (Records(records.path(), kArchiveRecordPrefix).empty()) {
          if (GetTickCount64() > deadline) throw std::runtime_error("the archive never started");
          Sleep(kSecondLauncherPollMs);
        }
        second_run = RunProgram(launcher_w, "", work.path(), kLauncherTimeLimitMs, nullptr, false,
                                unseen ? unseen->Name() : std::wstring());
      } catch (const std::exception& e) {
        second_failure = e.what();
      }
    });
  }
  const ProgramRun run = RunProgram(
      launcher_w, scenario.arguments, work.path(), kLauncherTimeLimitMs, release_holder.get(),
      scenario.measure_idle_wait, unseen ? unseen->Name() : std::wstring(), swap,
      launcher_environment.empty() ? nullptr : launcher_environment.data());
  if (second.joinable()) second.join();
  const auto windows_after = Listing(windows_dir);
  const std::vector<std::string> closed_folder_windows =
      folder_windows ? folder_windows->Finish() : std::vector<std::string>();
  const std::string seen = DescribeAll(run.windows);
  const SeenWindow* lost = may_run_again ? WineEndedAStartOfTheLaunchers(run.windows) : nullptr;
  if (lost != nullptr) {
    std::cout << kStartedAgain << "the row, as Wine ended a program of the launcher's before it "
              << "had started (the launcher's box: \"" << lost->text << "\")\n";
    wine_ended_a_start = true;
    return;
  }
  ASSERT_FALSE(run.timed_out) << "the launcher did not end within " << kLauncherTimeLimitMs
                              << " ms; its windows:" << seen;
  EXPECT_EQ(run.exit_code, 0u);

  std::vector<const SeenWindow*> visible;
  for (const auto& window : run.windows) {
    if (window.ever_visible) visible.push_back(&window);
  }
  const Observed observed{.scenario = scenario,
                          .run = run,
                          .visible = visible,
                          .seen = seen,
                          .archives = Records(records.path(), kArchiveRecordPrefix),
                          .setups = Records(records.path(), kSetupRecordPrefix),
                          .windows_dir = windows_dir,
                          .work_dir = work.path(),
                          .app_dir = app_dir,
                          .user_temp = TempDirectory(),
                          .archive = archive,
                          .archive_fingerprint = FileFingerprint(archive_source),
                          .setup_target = setup_target,
                          .nsis_log = nsis_log,
                          .windows_before = windows_before,
                          .windows_after = windows_after,
                          .closed_folder_windows = closed_folder_windows,
                          .recycled_before = recycled_before,
                          .events = event_log ? event_log->Events() : std::vector<LoggedEvent>(),
                          .pending = pending.Added()};
  for (const auto& decoy : decoys) {
    EXPECT_NE(GetFileAttributesW(decoy.c_str()), INVALID_FILE_ATTRIBUTES)
        << Narrow(decoy) << " was deleted";
  }
  const bool box_outcome = scenario.outcome == Outcome::kInstallFirstBox ||
                           scenario.outcome == Outcome::kRegistryErrorBox ||
                           scenario.outcome == Outcome::kNotSignedBox ||
                           scenario.outcome == Outcome::kSignedWithoutPin ||
                           scenario.outcome == Outcome::kNotTheArchiveBox ||
                           scenario.outcome == Outcome::kArchiveFailedBox ||
                           scenario.cannot_start != nullptr;
  if (scenario.unattended && !box_outcome && !scenario.started_twice) {
    // Nothing the launcher does here would show a box of its own, and the
    // shell was told to show none of its own either.
    EXPECT_TRUE(observed.events.empty()) << "the events logged:" << Describe(observed.events);
  }
  if (scenario.plant_dlls) {
    ExpectNoPlantedDllLoaded(records.path(), launcher,
                             JoinPath(test_folder.path(), "recorder-check.dll"));
  }

  CheckerFor(scenario.outcome)(observed);
  if (scenario.user_variables != nullptr && !testing::Test::HasFatalFailure()) {
    const std::vector<Record> children =
        scenario.archive == Archive::kNsis
            ? std::vector<Record>{NsisSetupRecord(nsis_log, setup_target)}
            : std::vector<Record>{observed.archives.front(), observed.setups.front()};
    CheckUserVariables(observed, children, launcher_environment);
  }
  if (scenario.started_twice) {
    ASSERT_TRUE(second_failure.empty()) << "the second launcher: " << second_failure;
    CheckSecondLauncher(observed, second_run);
  }
  if (scenario.earlier_setup == Earlier::kReadOnly && !observed.archives.empty()) {
    // It wrote its own setup: the earlier one was no longer in its way.
    EXPECT_EQ(Value(observed.archives.front(), key::kExitCode), "0");
  }
  RemoveLeftovers(windows_dir, observed.setups);
  EXPECT_TRUE(EntriesMatching(JoinPath(windows_dir, kTempFolderName),
                              std::string(kProtectedFolderPrefix) + "*")
                  .empty())
      << "a folder of the launcher's stayed in the Windows folder's Temp";
}

TEST_P(LauncherScenario, Behaves) {
  bool wine_ended_a_start = false;
  RunRow(GetParam(), true, wine_ended_a_start);
  if (wine_ended_a_start) RunRow(GetParam(), false, wine_ended_a_start);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, LauncherScenario, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

}  // namespace e2e
