// The stage (stage.h): the installed version in the registry's 32-bit view,
// the launcher and the archive stand-in in a folder of the row's, the Windows
// directory that the archive unpacks into, and what else the row chooses.
#include "stage.h"

#include <windows.h>
#include <sddl.h>
#include <userenv.h>
#include <winioctl.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "checks.h"
#include "demo_log.h"
#include "e2e_paths.h"
#include "record.h"
#include "signed_files.h"

namespace e2e {
namespace {

namespace demo_log = support::demo_log;

// The install lock's name before the lock became a file in the home.
constexpr wchar_t kInstallLockName[] = L"Global\\TQuillpak.Install";
// The home as the rows that make one make it: the launcher's own, and one
// that also gives Everyone full control.
constexpr char kLaunchersHomeSddl[] = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr char kOpenHomeSddl[] = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)";
// How often, and how long apart, a home that a folder kept for a program
// still running holds is tried again.
constexpr int kRemovalAttempts = 50;
constexpr DWORD kRemovalPauseMs = 200;
// How long the helper that abandons the lock may take.
constexpr DWORD kLockHelperTimeLimitMs = 30000;
// How long, once the launcher has ended, a helper that the setup left
// running gets to look at its TEMP, and how often the row looks whether it
// has.
constexpr DWORD kHelperTimeLimitMs = 20000;
constexpr DWORD kHelperPollMs = 50;

// A fixture made only where the row asks for it.
template <class Fixture, class... Arguments>
std::unique_ptr<Fixture> OnlyIf(bool wanted, Arguments&&... arguments) {
  return wanted ? std::make_unique<Fixture>(std::forward<Arguments>(arguments)...) : nullptr;
}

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

// The launcher's folder: the drive root, or a folder of the row's name made
// in the test folder.
std::wstring LauncherFolder(const Scenario& row, const std::string& test_folder) {
  if (row.place == Place::kDriveRoot) return Widen(DriveRoot());
  const std::wstring folder = JoinPath(Widen(test_folder), row.folder_name);
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    throw std::runtime_error("cannot create " + Narrow(folder) + ": " + LastErrorText());
  }
  return folder;
}

// The launcher that the row starts: pinned, signed, or as built.
std::string LauncherSource(const Scenario& row) {
  if (row.pinned_launcher != nullptr) {
    return PinnedUnderTest(std::string(row.pinned_launcher) + "/" + kLauncherFileName);
  }
  if (row.signed_launcher) {
    return SignedUnderTest(signed_files::kLauncher, signed_files::kReleaseLauncher);
  }
  return UnderTest(kLauncherPath, kLauncherFileName);
}

// Where the row's archive comes from; empty when it has none.
std::string ArchiveSource(Archive archive) {
  switch (archive) {
    case Archive::kExtracts:
    case Archive::kLeavesNothing:
      return ToWindowsPath(kArchiveFixturePath);
    case Archive::kMissing:
    case Archive::kBeyondTheDrivesRoom:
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
    case Archive::kThirtyTwoBit:
      if (EnvironmentVariable(kTreeVariable).empty()) {
        throw std::invalid_argument(
            std::string("the 32-bit archive stand-in needs the 32-bit tree in ") + kTreeVariable);
      }
      return UnderTest(kArchiveFixturePath, kArchiveFixtureInTree);
  }
  throw std::invalid_argument("no source for archive " + std::to_string(static_cast<int>(archive)));
}

// Makes `path` a sparse file one byte larger than the free space of the
// volume that `folder` lies on: no copy of it fits there.
void MakeSparseFile(const std::wstring& path, const std::string& folder) {
  ULARGE_INTEGER room{};
  if (!GetDiskFreeSpaceExW(Widen(folder + "\\").c_str(), nullptr, nullptr, &room)) {
    throw std::runtime_error("no free space of " + folder + ": " + LastErrorText());
  }
  const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD returned = 0;
  // Wine's files are as sparse as the file system beneath makes them;
  // Windows' only once marked.
  if (file) {
    DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  }
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(room.QuadPart + 1);
  if (!file || !SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(file.get())) {
    throw std::runtime_error("cannot make the sparse file " + Narrow(path) + ": " +
                             LastErrorText());
  }
}

void ReplaceMark(std::string& text, const std::string& mark, const std::string& with) {
  for (size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + with.size())) {
    text.replace(at, mark.size(), with);
  }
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

}  // namespace

std::string ParentFolder(const std::string& path) {
  const auto slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

bool IsWithin(const std::string& path, const std::string& folder) {
  return SamePath(path, folder) || Lower(path).rfind(Lower(folder) + "\\", 0) == 0;
}

void Copy(const std::string& from, const std::wstring& to) {
  if (!CopyFileW(Widen(from).c_str(), to.c_str(), FALSE)) {
    throw std::runtime_error("cannot copy " + from + " to " + Narrow(to) + ": " + LastErrorText());
  }
}

void Copy(const std::string& from, const std::string& to) { Copy(from, Widen(to)); }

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

InstalledVersion::InstalledVersion(const Scenario& row) {
  switch (row.installed) {
    case Installed::kVersion:
      SetVersion(KEY_WOW64_32KEY, row.version);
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
  if (row.other_view_version != nullptr) SetVersion(KEY_WOW64_64KEY, row.other_view_version);
}

TestFolders::TestFolders(const Scenario& row)
    : test(NewTestFolderPath()),
      records(JoinPath(test.path(), "records")),
      work(JoinPath(test.path(), "work")),
      app_dir_w(LauncherFolder(row, test.path())),
      app_dir(Narrow(app_dir_w)) {
  if (!FitsAnsiCodePage(row.folder_name) && PathExists(app_dir)) {
    throw std::runtime_error("the ANSI code page names the folder after all: " + app_dir);
  }
}

LauncherFiles::LauncherFiles(const Scenario& row, const std::string& windows_dir,
                             const TestFolders& folders)
    : launcher_w(JoinPath(folders.app_dir_w, Widen(row.launcher_name))),
      launcher(Narrow(launcher_w)),
      archive_w(JoinPath(folders.app_dir_w, Widen(kArchiveFileName))),
      archive(Narrow(archive_w)),
      setup_target(JoinPath(windows_dir, kSetupFileName)),
      decoys{JoinPath(folders.app_dir_w, Widen(kSetupFileName)),
             Widen(JoinPath(folders.work.path(), kSetupFileName)),
             Widen(JoinPath(SystemDirectory(), kSetupFileName))},
      placed([this] {
        std::deque<ScopedFile> files;
        files.emplace_back(launcher);
        files.emplace_back(archive);
        for (const auto& decoy : decoys) files.emplace_back(Narrow(decoy));
        return files;
      }()),
      setup_in_windows(setup_target),
      trash(setup_target),
      recycled_before(row.deleted_for_good ? RecycledFrom(setup_target)
                                           : std::vector<std::string>()),
      archive_source(ArchiveSource(row.archive)) {
  Copy(LauncherSource(row), launcher_w);
  if (row.swap != Swap::kNone) {
    // Between the launcher's start and its first instruction.
    const std::wstring moved_w = launcher_w + L".moved";
    placed.emplace_back(Narrow(moved_w));
    swap = [started = launcher_w, moved_w, replace = row.swap == Swap::kReplacedByOther] {
      if (!MoveFileW(started.c_str(), moved_w.c_str())) {
        throw std::runtime_error("cannot rename the started launcher away: " + LastErrorText());
      }
      if (replace) Copy(PinnedUnderTest("launcher-by-other.exe"), started);
    };
  }
  if (!archive_source.empty()) Copy(archive_source, archive_w);
  if (row.archive == Archive::kBeyondTheDrivesRoom) {
    MakeSparseFile(archive_w, windows_dir);
  }
  for (const auto& decoy : decoys) Copy(ToWindowsPath(kSetupFixturePath), decoy);
  if (row.plant_setup) Copy(ToWindowsPath(kSetupFixturePath), setup_target);
  if (row.earlier_setup == Earlier::kHeldOpen) {
    earlier_reader.reset(CreateFileA(setup_target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!earlier_reader) {
      throw std::runtime_error("cannot hold the earlier setup open: " + LastErrorText());
    }
  } else if (row.earlier_setup == Earlier::kReadOnly &&
             !SetFileAttributesA(setup_target.c_str(), FILE_ATTRIBUTE_READONLY)) {
    throw std::runtime_error("cannot make the earlier setup read-only: " + LastErrorText());
  }
  if (row.plant_dlls) {
    for (const char* name : kPlantedDllNames) {
      for (const std::string& folder : {folders.app_dir, folders.work.path()}) {
        placed.emplace_back(JoinPath(folder, name));
        Copy(ToWindowsPath(kPlantedDllPath), placed.back().path());
      }
    }
    // The name the children ask for, in every folder of the user's where a
    // child might look.
    for (const std::string& folder : {folders.app_dir, folders.work.path(), TempDirectory()}) {
      placed.emplace_back(JoinPath(folder, kProbeDllName));
      Copy(ToWindowsPath(kPlantedDllPath), placed.back().path());
    }
  }
  if (row.archive_held_for_writing) {
    archive_writer.reset(CreateFileW(archive_w.c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!archive_writer) {
      throw std::runtime_error("cannot open the archive for writing: " + LastErrorText());
    }
  }
}

StandInSettings::StandInSettings(const Scenario& row, const TestFolders& folders)
    : record_dir(kRecordDirVariable, folders.records.path().c_str()),
      own_record_dir(kRecordDirVariable, folders.records.path().c_str()),
      leave_nothing(kArchiveLeavesNothingVariable,
                    row.archive == Archive::kLeavesNothing ? "1" : nullptr),
      nsis_log(JoinPath(folders.test.path(), "nsis.log")),
      nsis_log_variable(
          demo_log::kVariable,
          RuleFor(row.outcome).fixture == OutcomeFixture::kNsisLog ? nsis_log.c_str() : nullptr),
      fault(OnlyIf<StandInSetting>(row.fault_variable != nullptr, row.fault_variable,
                                   row.fault_value)),
      archive_run_ms(kArchiveRunMsVariable, row.archive_run_ms) {}

UsersVariables::UsersVariables(const Scenario& row, const std::string& app_dir) {
  if (row.user_variables == nullptr) return;
  const SetIn set_in = row.user_variables->set_in;
  for (const UserVariable& variable : row.user_variables->variables) {
    std::string value = variable.value;
    ReplaceMark(value, kUsersFolderMark, app_dir);
    ReplaceMark(value, kEarlierValueMark, EnvironmentVariable(variable.name));
    if (set_in == SetIn::kLauncherEnvironment) {
      in_environment_.push_back(
          std::make_unique<ScopedEnvironmentVariable>(variable.name, value.c_str()));
    } else {
      in_hive_.push_back(std::make_unique<ScopedRegistryVariable>(
          HKEY_CURRENT_USER, kUserEnvironmentKey, variable.name, value.c_str()));
    }
  }
  if (set_in == SetIn::kUserHive) launcher_environment_ = UsersEnvironment();
}

const wchar_t* UsersVariables::LauncherEnvironment() const {
  return launcher_environment_.empty() ? nullptr : launcher_environment_.data();
}

SetupHolder::SetupHolder(const Scenario& row) {
  const OutcomeFixture fixture = RuleFor(row.outcome).fixture;
  if (fixture != OutcomeFixture::kSetupHolds && fixture != OutcomeFixture::kHelperOutlives) return;
  const std::string name = "tqp-e2e-release-" + std::to_string(GetCurrentProcessId());
  release_.reset(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
  if (!release_) throw std::runtime_error("no event to release the holder: " + LastErrorText());
  hold_ = std::make_unique<StandInSetting>(kSetupHoldEventVariable, name.c_str());
}

LockNameTaken::LockNameTaken(LockName how) {
  if (how == LockName::kFree) return;
  // A name that already stood would not be the row's.
  SetLastError(ERROR_SUCCESS);
  if (how == LockName::kEvent) {
    handle_.reset(CreateEventW(nullptr, TRUE, FALSE, kInstallLockName));
  } else if (how == LockName::kDenied) {
    // A DACL without entries grants nobody anything, the launcher's user
    // included; only this handle, made with the mutex, has access.
    SECURITY_DESCRIPTOR descriptor;
    ACL nothing;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(&nothing, sizeof nothing, ACL_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, &nothing, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    handle_.reset(CreateMutexW(&attributes, FALSE, kInstallLockName));
  } else {
    handle_.reset(CreateMutexW(nullptr, how == LockName::kHeld, kInstallLockName));
  }
  if (!handle_ || GetLastError() == ERROR_ALREADY_EXISTS) {
    throw std::runtime_error("cannot make the install lock's name: " + LastErrorText());
  }
  if (how == LockName::kAbandoned) {
    // This handle keeps the mutex in being after the helper has ended.
    const ProgramRun helper =
        RunProgram(ToWindowsPath(kSetupFixturePath),
                   {.arguments = std::string(kTakeMutexSwitch) + " " + Narrow(kInstallLockName),
                    .time_limit_ms = kLockHelperTimeLimitMs});
    if (helper.timed_out || helper.exit_code != 0) {
      throw std::runtime_error("the helper did not take the install lock");
    }
  }
}

bool IsCopyFolderName(const std::string& name) {
  return name.size() + 1 == sizeof kCopyFolderPattern &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

LaunchersHome::LaunchersHome(HomeState state, const std::string& windows_dir)
    : path_(JoinPath(windows_dir, kHomeFolderName)) {
  if (state == HomeState::kAsItIs && !UnderWine()) return;
  for (int attempt = 0; attempt < kRemovalAttempts && PathExists(path_); ++attempt) {
    RemovePath(path_);
    if (PathExists(path_)) Sleep(kRemovalPauseMs);
  }
  if (PathExists(path_)) throw std::runtime_error("cannot take out " + path_);
  if (state == HomeState::kAsItIs) return;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
          state == HomeState::kOpenToEveryone ? kOpenHomeSddl : kLaunchersHomeSddl, SDDL_REVISION_1,
          &descriptor, nullptr)) {
    throw std::runtime_error("no security descriptor for the home: " + LastErrorText());
  }
  const UniqueLocalMemory owned(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  if (!CreateDirectoryA(path_.c_str(), &attributes)) {
    throw std::runtime_error("cannot make " + path_ + ": " + LastErrorText());
  }
  made_ = true;
  const std::string lock = JoinPath(path_, kLockFileName);
  if (state == HomeState::kLockBlocked && !CreateDirectoryA(lock.c_str(), nullptr)) {
    throw std::runtime_error("cannot make " + lock + ": " + LastErrorText());
  }
}

LaunchersHome::~LaunchersHome() {
  if (made_) RemovePath(path_);
}

Stage::Stage(const Scenario& scenario)
    : row(scenario),
      windows_dir(WindowsDirectory()),
      installed(row),
      folders(row),
      files(row, windows_dir, folders),
      stand_ins(row, folders),
      users(row, folders.app_dir),
      holder(row),
      folder_windows(OnlyIf<FolderWindowCloser>(
          RuleFor(row.outcome).fixture == OutcomeFixture::kFolderWindowsClosed, kSetupFileName)),
      unseen(OnlyIf<InvisibleDesktop>(row.unattended)),
      event_log(OnlyIf<EventLogWatch>(row.unattended)),
      lock_name(row.lock_name),
      home(row.home, windows_dir),
      windows_before(Listing(windows_dir)),
      copy_folders(OnlyIf<FolderWatch>(row.copy_folder != CopyFolder::kUnwatched, windows_dir,
                                       std::string(kHomeFolderName) + "\\")) {}

RunOptions Stage::LauncherOptions() const {
  // What the setup's helper does once the launcher has ended, before the
  // runner ends whatever the launcher left running.
  std::function<void()> after_end;
  if (RuleFor(row.outcome).fixture == OutcomeFixture::kHelperOutlives) {
    after_end = [records = folders.records.path()] {
      const ULONGLONG deadline = GetTickCount64() + kHelperTimeLimitMs;
      for (;;) {
        const std::vector<Record> helpers = Records(records, kHelperRecordPrefix);
        if (!helpers.empty() && helpers.front().count(key::kEnd) == 1) return;
        if (GetTickCount64() > deadline) return;
        Sleep(kHelperPollMs);
      }
    };
  }
  return {.arguments = row.arguments,
          .current_dir = folders.work.path(),
          .time_limit_ms = kLauncherTimeLimitMs,
          .ended = holder.Release(),
          .count_wakeups = row.measure_idle_wait,
          .desktop = Desktop(),
          .before_resume = files.swap,
          .environment = users.LauncherEnvironment(),
          .after_end = after_end};
}

std::wstring Stage::Desktop() const { return unseen ? unseen->Name() : std::wstring(); }

}  // namespace e2e
