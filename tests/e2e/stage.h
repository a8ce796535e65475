// The first of the runner's three steps, arrange: the machine as a row sets
// it up before the launcher starts. Each fixture that the row chooses is
// made by one member of the stage and undone by it when the stage goes; the
// members are made in the order they stand here and taken down in the
// reverse. Whatever cannot be set up raises std::runtime_error.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "event_log.h"
#include "folder_watch.h"
#include "installed_product.h"
#include "pending_renames.h"
#include "process_runner.h"
#include "recycle_bin.h"
#include "scenario.h"
#include "win_util.h"

namespace e2e {

// The launcher's home in the Windows folder, its lock's file there, and the
// names of the folders that it makes there to copy the archive into: 32
// hexadecimal digits.
inline constexpr char kHomeFolderName[] = "TQuillpak";
inline constexpr char kLockFileName[] = "Install.lock";
inline constexpr char kCopyFolderPattern[] = "????????????????????????????????";
bool IsCopyFolderName(const std::string& name);

// How long a launcher may run before its row fails.
inline constexpr DWORD kLauncherTimeLimitMs = 45000;

// The parts of a path, and whether `path` is `folder` or lies in it.
std::string ParentFolder(const std::string& path);
std::string FileNameOf(const std::string& path);
bool IsWithin(const std::string& path, const std::string& folder);

// Copies `from` over whatever stands at `to`, which the ANSI code page need
// not hold.
void Copy(const std::string& from, const std::wstring& to);
void Copy(const std::string& from, const std::string& to);

// What stands in a folder, files and folders alike, one line per entry:
// name, attributes, size and last write. A row compares it before and after
// the launcher ran.
std::map<std::string, std::string> Listing(const std::string& folder);

// A setting of the stand-ins', in the machine's environment of the test's
// prefix: the launcher passes its children nothing of its own environment
// but who the user is, and takes the rest from the machine's. A null value
// removes the setting while the owner lives.
class StandInSetting : public ScopedRegistryVariable {
 public:
  StandInSetting(const char* name, const char* value)
      : ScopedRegistryVariable(HKEY_LOCAL_MACHINE, kMachineEnvironmentKey, name, value) {}
};

// The product as the row has it installed; no product once the owner goes.
class InstalledVersion {
 public:
  explicit InstalledVersion(const Scenario& row);

 private:
  InstalledProductGuard guard_;
};

// The row's own folders: a test folder, holding the stand-ins' records, the
// launcher's current folder and, unless the row starts it from the drive
// root, the launcher's folder.
struct TestFolders {
  explicit TestFolders(const Scenario& row);

  const ScopedFolder test;
  const ScopedFolder records;
  const ScopedFolder work;
  // The launcher's folder, as the wide functions name it, and as the ANSI
  // ones do, which the stand-ins record.
  const std::wstring app_dir_w;
  const std::string app_dir;
};

// What lies where when the launcher starts: the launcher and the archive as
// the row names them, decoys of the setup program, an earlier setup, planted
// DLLs, and what holds a file open. All of it goes with the owner, also from
// the drive root, which outlives the test.
struct LauncherFiles {
  LauncherFiles(const Scenario& row, const std::string& windows_dir, const TestFolders& folders);
  LauncherFiles(const LauncherFiles&) = delete;
  LauncherFiles& operator=(const LauncherFiles&) = delete;

  const std::wstring launcher_w;
  const std::string launcher;
  const std::wstring archive_w;
  const std::string archive;
  const std::string setup_target;  // where the archive unpacks the setup
  // Copies of the setup stand-in where a launcher that resolves the setup's
  // name against the wrong folder would find, run and delete them.
  const std::vector<std::wstring> decoys;
  std::deque<ScopedFile> placed;
  const ScopedFile setup_in_windows;
  // Whatever of the setup a run let Wine move into the Linux user's trash
  // leaves it again.
  const ScopedTrashSweep trash;
  // What the recycle bin held from the setup's path before the run, where
  // the row looks whether the setup went for good.
  const std::vector<std::string> recycled_before;
  // Where the archive came from; empty when the row has none.
  const std::string archive_source;
  // What becomes of the launcher's file between its start and its first
  // instruction; empty where the row swaps nothing.
  std::function<void()> swap;
  UniqueHandle earlier_reader;  // the earlier setup, held open
  UniqueHandle archive_writer;  // the archive, held open for writing
};

// What the stand-ins are told: where they record, the row's fault, how long
// the archive runs, and where the NSIS payload logs.
struct StandInSettings {
  StandInSettings(const Scenario& row, const TestFolders& folders);

  const StandInSetting record_dir;
  // A planted DLL that the launcher, or this driver, loads records through
  // their own environment.
  const ScopedEnvironmentVariable own_record_dir;
  const StandInSetting leave_nothing;
  const std::string nsis_log;
  const StandInSetting nsis_log_variable;
  const std::unique_ptr<StandInSetting> fault;
  const StandInSetting archive_run_ms;
};

// What the user set, where the user set it; and the environment that the
// launcher starts with, built from the user's hive in that case.
class UsersVariables {
 public:
  UsersVariables(const Scenario& row, const std::string& app_dir);
  // nullptr: this process's.
  const wchar_t* LauncherEnvironment() const;

 private:
  std::vector<std::unique_ptr<ScopedEnvironmentVariable>> in_environment_;
  std::vector<std::unique_ptr<ScopedRegistryVariable>> in_hive_;
  std::vector<wchar_t> launcher_environment_;
};

// Where the outcome has the setup hold something: an event, signalled once
// the launcher has ended, until which the setup's holder keeps it, however
// long the launcher takes to try the removal.
class SetupHolder {
 public:
  explicit SetupHolder(const Scenario& row);
  // nullptr where the setup holds nothing.
  HANDLE Release() const { return release_.get(); }

 private:
  UniqueHandle release_;
  std::unique_ptr<StandInSetting> hold_;
};

// The launcher's home as the row has it when the launcher starts (see
// HomeState). A home that the row made goes again with the owner, so that
// the next launcher makes its own.
class LaunchersHome {
 public:
  LaunchersHome(HomeState state, const std::string& windows_dir);
  LaunchersHome(const LaunchersHome&) = delete;
  LaunchersHome& operator=(const LaunchersHome&) = delete;
  ~LaunchersHome();

 private:
  const std::string path_;
  bool made_ = false;
};

// What holds the install lock's old name from before the launcher starts
// until the row is over (see LockName).
class LockNameTaken {
 public:
  explicit LockNameTaken(LockName how);

 private:
  UniqueHandle handle_;
};

// The whole stage of one row: what the run and the checks read of it.
class Stage {
 public:
  explicit Stage(const Scenario& row);
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // How the row's launcher is started; a second one, where the row starts
  // two, is started as plainly as a user does.
  RunOptions LauncherOptions() const;
  // Where the launcher runs: the row's invisible desktop, or empty for this
  // process's.
  std::wstring Desktop() const;

  const Scenario& row;
  const std::string windows_dir;
  const InstalledVersion installed;
  const TestFolders folders;
  const LauncherFiles files;
  const StandInSettings stand_ins;
  const UsersVariables users;
  const SetupHolder holder;
  // Opening a folder shows it in a window of another program, which a user
  // would close; the launcher waits for that program if the shell started
  // one.
  const std::unique_ptr<FolderWindowCloser> folder_windows;
  // Unattended: a window station that no user sees, and the event log,
  // where the launcher's boxes go instead.
  const std::unique_ptr<InvisibleDesktop> unseen;
  const std::unique_ptr<EventLogWatch> event_log;
  // A row whose children leave something running records its folder for
  // removal at restart; the row takes that out again.
  const PendingRenamesGuard pending;
  const LockNameTaken lock_name;
  const LaunchersHome home;
  const std::map<std::string, std::string> windows_before;  // Listing of windows_dir
  // The folders made for the copy, where the row watches them.
  const std::unique_ptr<FolderWatch> copy_folders;
};

}  // namespace e2e
