// The runner that every suite of end-to-end scenarios shares: a scenario
// names what the machine holds before the launcher starts (the installed
// version, the files beside it, what holds the install lock, what the user
// set) and what must come of its run. Every suite's rows are a table of
// Scenario that sets only what its concern needs and hands the rest to the
// defaults.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "driver.h"
#include "launcher_texts.h"

namespace e2e {

// The version the launcher requires, and one just below it.
inline constexpr char kRequiredVersion[] = "5.0.388";
inline constexpr char kOneBelowRequired[] = "5.0.387";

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
  // A sparse file larger than the free space of the Windows folder's
  // volume, made in place: a terabyte that costs its owner nothing.
  kBeyondTheDrivesRoom,
  // The stand-in of the 32-bit tree that the tree variable names, carrying
  // that tree's setup stand-in: both children 32-bit.
  kThirtyTwoBit,
};
enum class Place { kTempFolder, kDriveRoot };
// What becomes of the launcher's file while the launcher, started, has not
// run its first instruction: renamed away, and maybe replaced by the pinned
// launcher signed by another certificate (tests/pinned/launcher-by-other.exe).
enum class Swap { kNone, kRenamedAway, kReplacedByOther };
enum class Earlier { kAsPlanted, kHeldOpen, kReadOnly };
// What must come of the run. Each has one row in kOutcomeRules
// (checks.cpp): what it checks, whether the launcher shows a box, and what
// it needs made before the launcher starts.
enum class Outcome {
  kWholeSequence,      // archive, then setup, then the setup is deleted
  kInstallFirstBox,    // the information box; nothing started
  kRegistryErrorBox,   // the stop box; nothing started
  kNothingRuns,        // the archive cannot be copied: the box; nothing run or deleted
  kArchiveOnly,        // the archive ran, ended with 0 and left no setup behind: the box
  kSetupHeld,          // as the whole sequence, but the setup cannot be deleted
  kSetupReadOnly,      // as the whole sequence; deleted or not, as the shell decides
  kSetupIsFolder,      // a folder where the setup belongs
  kNsisSequence,       // the whole sequence, told by the NSIS archive's log
  kSetupNotAProgram,   // the archive left a setup that cannot start: the box; removed
  kNotSignedBox,       // the stop box of an archive refused; nothing started or removed
  kSignedWithoutPin,   // as kNotSignedBox, with the box of a signed launcher without a pin
  kEarlierSetupHeld,   // an earlier setup cannot be removed: the box; nothing started
  kNotTheArchiveBox,   // as kNotSignedBox, refused by the archive pin
  kArchiveFailedBox,   // the archive failed and left nothing: the box names its failure
  kLeftForRestart,     // as the whole sequence; what the setup left held goes at restart
  kAlreadyRunningBox,  // the information box of a lock held elsewhere; nothing started
  kLockFailedBox,      // the stop box of a lock that cannot be taken; nothing started
  kTooLargeBox,        // as kNotSignedBox: the copy would leave too little room on the drive
  kKeptForHelper,      // as the whole sequence; a helper of the setup's outlives the launcher:
                       // its folder stays as made until restart
  kHomeRefusedBox,     // the stop box of a home that is not the administrators' alone
  kMovedAtRestart,     // as the whole sequence; what the setup recorded to move at restart,
                       // and its record, stay
};

// What a row shows of the folders that the launcher makes in its home to
// copy the archive into, watched as they are made: one made and removed
// again before the launcher ends shows in no listing.
enum class CopyFolder {
  kUnwatched,
  kNeverMade,  // refused before anything of the archive was copied
  kMade,       // copied, whatever came of it then
};

// The launcher's own box for a program it could not start: the file's name
// and Windows' text for the error, which Wine words otherwise.
struct CannotStart {
  const char* file;
  const char* windows_reason;
  const char* wine_reason;
  // The launcher's sentence for it, as Messages.h words it.
  const char* sentence = kCannotStartText;
};

inline const CannotStart kArchiveNotFound{
    kArchiveFileName, "The system cannot find the file specified.", "File not found."};
inline const CannotStart kArchiveHeldForWriting{
    kArchiveFileName,
    "The process cannot access the file because it is being used by another process.",
    "Sharing violation."};
inline const CannotStart kSetupNotFound{
    kSetupFileName, "The system cannot find the file specified.", "File not found."};
inline const CannotStart kSetupIsAFolder{kSetupFileName, "Access is denied.", "Invalid handle."};
inline const CannotStart kEarlierSetupHeld{
    kSetupFileName,
    "The process cannot access the file because it is being used by another process.",
    "Sharing violation.", kCannotRemoveText};
inline const CannotStart kSetupNotAProgram{kSetupFileName,
                                           "VarnSetup.exe is not a valid Win32 application.",
                                           "Bad EXE format for VarnSetup.exe."};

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
inline const SystemBoxes kCannotDeleteSetup{
    "the shell's error for a setup program it cannot delete",
    {{false, nullptr, kSetupFileName, false}}};

// What a child must see of a variable that the user set.
enum class Seen {
  kNothing,            // no such variable
  kNoUsersFolder,      // the variable, if at all, without the user's folder in it
  kWindowsFolder,      // the Windows folder
  kSystemInterpreter,  // the command interpreter in the Windows folder's system32
  kTokens,             // the token's, as the system tells it
};
// A variable as the user sets it; in its value kUsersFolderMark stands for a
// folder of the user's (the launcher's) and kEarlierValueMark for what the
// variable held before.
struct UserVariable {
  const char* name;
  const char* value;
  Seen seen;
};
inline constexpr char kUsersFolderMark[] = "<user>";
inline constexpr char kEarlierValueMark[] = "<was>";
// Where the user sets them: in the environment the launcher is started
// with, or in the user's own hive (HKCU\Environment), from which Windows, and
// here the driver, builds the environment of a program the user starts.
enum class SetIn { kLauncherEnvironment, kUserHive };
struct UserVariables {
  SetIn set_in;
  std::vector<UserVariable> variables;
};

// What holds the install lock's name when the launcher starts.
enum class LockName {
  kFree,
  kAbandoned,  // a mutex whose owner, a process, ended without releasing it
  kHeld,       // a mutex that this driver owns
  kEvent,      // an event: an object of another type
  kDenied,     // a mutex whose DACL grants nobody anything
};

// Windows' text for an error, and Wine's, which words it otherwise.
struct Reason {
  const char* windows;
  const char* wine;
};

// What stands in the launcher's home in the Windows folder when it starts.
// Wine keeps no security descriptor given to a folder: it names the Unix
// user as the owner of every one, so under Wine a launcher refuses any home
// that it did not make itself, and each row starts with none. On Windows a
// row takes the home as the rows before it left it, as a launcher does.
enum class HomeState {
  kAsItIs,          // on Windows as it stands; under Wine, none
  kOpenToEveryone,  // owned by the Administrators, with full control for Everyone
  kLockBlocked,     // made as the launcher makes it, a folder in the lock's place
};

// A row of every suite. Its defaults are the common case: the required
// version installed in the 32-bit view, the launcher under its own name
// beside the archive stand-in in a folder of the temp folder, and the whole
// sequence run.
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
  const char* box_caption = kPrerequisiteCaption;  // for the two box outcomes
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
  // The sentence of Outcome::kArchiveFailedBox (Messages.h), with the exit
  // code that the archive ended with in its placeholder, where it has one.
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
  // A second launcher is started while the first one's archive runs, or,
  // where the first asks for the product, while its box is open.
  bool started_twice = false;
  LockName lock_name = LockName::kFree;
  // Why the lock could not be taken, in the box of Outcome::kLockFailedBox.
  const Reason* lock_failure = nullptr;
  CopyFolder copy_folder = CopyFolder::kUnwatched;
  HomeState home = HomeState::kAsItIs;
  // The sentence of Outcome::kHomeRefusedBox (Messages.h): why the home is
  // refused.
  const char* home_refusal = nullptr;
  // A row's own check of what the children saw, handed the archive's and
  // the setup's records once the outcome has been checked.
  std::function<void(const std::vector<Record>& children)> check_children = nullptr;
};

// How long the setup runs where waiting itself is measured.
inline constexpr DWORD kLongSetupMs = 4000;
inline constexpr char kLongSetupMsText[] = "4000";
// An archive that runs far longer than any pause a launcher might take in
// place of waiting for it.
inline constexpr char kLongArchiveMsText[] = "7000";

// Runs the scenario and checks its outcome; runs it once more, before any
// check, when Wine ended a start of the launcher's before it was done.
void RunScenario(const Scenario& scenario);

// A row's name, which names its test and is all a failure prints of it.
std::string RowName(const testing::TestParamInfo<Scenario>& info);
void PrintTo(const Scenario& row, std::ostream* out);

}  // namespace e2e
