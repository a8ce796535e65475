// What the stand-in programs tell the driver about how they were started.
// Each run leaves one key=value text file in the folder named by
// kRecordDirVariable; a file without kEnd belongs to a run that has not ended.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "win_util.h"

namespace e2e {

// The driver and the stand-ins use the shared helpers as their own.
using namespace support;

// The driver sets these in the machine's environment (kMachineEnvironmentKey),
// whence the launcher's children have theirs; the stand-ins read them from
// their own environment.
inline constexpr char kRecordDirVariable[] = "TQP_RECORD_DIR";
// When set, the archive stand-in extracts nothing and fails.
inline constexpr char kArchiveLeavesNothingVariable[] = "TQP_ARCHIVE_LEAVES_NOTHING";
// The archive stand-in's exit code when that variable told it to fail,
// unless kArchiveExitCodeVariable names another.
inline constexpr int kArchiveLeftNothingExitCode = 5;
// Faults a user's machine can throw at the launcher, each switched on by a
// variable of those.
// The archive extracts as usual, then ends with this exit code.
inline constexpr char kArchiveExitCodeVariable[] = "TQP_ARCHIVE_EXIT_CODE";
// The archive was built with another password than the launcher's: it
// refuses the launcher's, unpacks nothing and ends with
// kArchivePasswordRefusedExitCode.
inline constexpr char kArchiveOtherPasswordVariable[] = "TQP_ARCHIVE_OTHER_PASSWORD";
inline constexpr int kArchivePasswordRefusedExitCode = 3;
// The archive leaves the setup program read-only.
inline constexpr char kArchiveReadOnlyVariable[] = "TQP_ARCHIVE_READ_ONLY";
// The archive leaves a folder named like the setup program, holding
// kKeptFileName, instead of the program.
inline constexpr char kArchiveFolderVariable[] = "TQP_ARCHIVE_FOLDER";
inline constexpr char kKeptFileName[] = "keep.txt";
// The setup runs this many milliseconds instead of its usual second.
inline constexpr char kSetupRunMsVariable[] = "TQP_SETUP_RUN_MS";
// The setup leaves a process of its own behind that holds the setup
// program's file open, without sharing deletion, until the event of this
// name (which the driver sets once the launcher has ended) is signalled.
inline constexpr char kSetupHoldEventVariable[] = "TQP_SETUP_HOLD_EVENT";
// With the event above: the setup writes a file into its TEMP folder and
// leaves that process holding the file instead of the setup program's.
inline constexpr char kSetupHoldTempFileVariable[] = "TQP_SETUP_HOLD_TEMP_FILE";
inline constexpr char kHeldFileName[] = "held-by-setup.txt";
// What the setup passes to that process, which then records nothing.
inline constexpr char kHoldSwitch[] = "--hold";
// Started with this switch and a mutex's name, the setup stand-in takes the
// mutex and ends without releasing it, as a launcher ended halfway would.
inline constexpr char kTakeMutexSwitch[] = "--take-mutex";
// With the event above: the setup leaves a helper behind, a copy of itself
// in the record folder, that keeps no file or folder of the setup's, waits
// for the event, then looks whether its TEMP is still there and writes
// kHelperFileName into it. It records under kHelperRecordPrefix.
inline constexpr char kSetupOutlivingHelperVariable[] = "TQP_SETUP_OUTLIVING_HELPER";
inline constexpr char kHelperFileName[] = "written-by-helper.txt";
// What the setup passes to that helper, with the event's name.
inline constexpr char kOutliveSwitch[] = "--outlive";
// The setup tells every top-level window that the environment changed, with
// SendMessageA to HWND_BROADCAST, before it ends, as installers do after
// changing PATH; it records key::kBroadcast once the call has returned.
inline constexpr char kSetupBroadcastVariable[] = "TQP_SETUP_BROADCAST";
inline constexpr char kBroadcastReturned[] = "returned";
// The setup writes kReplacementFileName into its TEMP and records its move,
// when Windows next starts, onto kReplacedFileName in the record folder
// (MoveFileEx with MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING),
// as an update of a program in use does; it records key::kMoveRecorded.
inline constexpr char kSetupMoveAtRestartVariable[] = "TQP_SETUP_MOVE_AT_RESTART";
inline constexpr char kReplacementFileName[] = "replacement-engine.dll";
inline constexpr char kReplacedFileName[] = "engine.dll";
// The setup starts a program that asks to leave the job it runs in
// (CREATE_BREAKAWAY_FROM_JOB), itself with kDoNothingSwitch, as setups start
// their services' helpers; it records key::kBrokeAway.
inline constexpr char kSetupBreakAwayVariable[] = "TQP_SETUP_BREAK_AWAY";
inline constexpr char kDoNothingSwitch[] = "--do-nothing";
inline constexpr char kStarted[] = "started";
// The archive leaves a file named like the setup program that is no program.
inline constexpr char kArchiveNotProgramVariable[] = "TQP_ARCHIVE_NOT_PROGRAM";
// The archive runs this many milliseconds instead of its usual half second.
inline constexpr char kArchiveRunMsVariable[] = "TQP_ARCHIVE_RUN_MS";

// The 32-bit parent stand-in's exit codes when it started nothing: it runs
// on no 64-bit machine (not under WOW64), or the program would not start.
inline constexpr int kParentNotUnderWow64 = 2;
inline constexpr int kParentCannotStart = 3;

inline constexpr char kArchiveRecordPrefix[] = "archive";
inline constexpr char kSetupRecordPrefix[] = "setup";
inline constexpr char kHelperRecordPrefix[] = "helper";
// Followed by "-<file name of the planted DLL>".
inline constexpr char kPlantedRecordPrefix[] = "planted";
inline constexpr char kRecordExtension[] = ".txt";

namespace key {
inline constexpr char kTail[] = "tail";
inline constexpr char kCurrentDir[] = "cwd";
inline constexpr char kModule[] = "module";
inline constexpr char kShowWindow[] = "show";
inline constexpr char kStart[] = "start";
inline constexpr char kEnd[] = "end";
inline constexpr char kExitCode[] = "exit";
inline constexpr char kBroadcast[] = "broadcast";
// The planted DLL's own path; kModule is then the program that loaded it.
inline constexpr char kPlantedDll[] = "dll";
inline constexpr char kTemp[] = "temp";
// The file in its TEMP that the setup left held.
inline constexpr char kHeldFile[] = "held";
inline constexpr char kTmp[] = "tmp";
// SecurityText of the setup's TEMP folder as the setup found it.
inline constexpr char kTempSecurity[] = "temp_security";
// Whether the helper found its TEMP folder once the launcher had ended
// (kFound or kGone), and the file it wrote there (empty: it could not).
inline constexpr char kTempFound[] = "temp_found";
inline constexpr char kHelperWrote[] = "wrote";
// FileFingerprint of the program's own file.
inline constexpr char kFingerprint[] = "fingerprint";
// The replacement whose move the setup recorded, or "" when it could not.
inline constexpr char kMoveRecorded[] = "move_recorded";
// kStarted, or the Windows error of a start that asked to leave the job.
inline constexpr char kBrokeAway[] = "broke_away";
// Whether the program could open its own file for writing, and for
// deleting, while it ran (kDenied or kAllowed).
inline constexpr char kOwnWrite[] = "own_write";
inline constexpr char kOwnDelete[] = "own_delete";
// Followed by a variable's name, in lower case: each variable of the
// environment the program was started with, and its value.
inline constexpr char kVariablePrefix[] = "env:";
}  // namespace key

// A DLL under a name that Windows lacks, which every stand-in asks for by
// name as it starts: planted in the user's folders, it must not be found.
inline constexpr char kProbeDllName[] = "tqp-probe-absent.dll";

// kTempFound's values.
inline constexpr char kFound[] = "found";
inline constexpr char kGone[] = "gone";

// kOwnWrite's and kOwnDelete's values.
inline constexpr char kDenied[] = "denied";
inline constexpr char kAllowed[] = "allowed";

// kShowWindow's value when the parent gave no STARTF_USESHOWWINDOW.
inline constexpr char kNoShowWindow[] = "none";

using Record = std::map<std::string, std::string>;

// Appends key=value lines to <record dir>\<prefix>-<pid>.txt. Without the
// record variable (a stand-in started by hand) it records nothing.
class RecordWriter {
 public:
  explicit RecordWriter(const char* prefix);
  void Add(const char* key, const std::string& value) const;
  // The facts every stand-in records as it starts.
  void AddStartFacts() const;

 private:
  std::string path_;
};

Record ReadRecord(const std::string& path);

// The value of the variable `name` that the program recorded as started
// with; false when it had no such variable.
bool RecordedVariable(const Record& record, const std::string& name, std::string& value);

// A fingerprint of the bytes of the file at `path` (FNV-1a, 64 bits, in
// hex); empty when it cannot be read.
std::string FileFingerprint(const std::string& path);

}  // namespace e2e
