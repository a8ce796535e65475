// The runner of the scenarios (scenario.h). Runs the built launcher under real conditions: the
// installed version in the registry's 32-bit view, the archive stand-in beside it, the Windows
// directory it unpacks into. Watches its windows and reads what the
// stand-ins recorded.
#include <windows.h>
#include <lmcons.h>
#include <shlobj.h>
#include <userenv.h>
#include <winioctl.h>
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
#include "folder_watch.h"
#include "installed_product.h"
#include "pending_renames.h"
#include "process_runner.h"
#include "record.h"
#include "recycle_bin.h"
#include "scenario.h"
#include "signed_files.h"
#include "win_util.h"
#include "window_watch.h"

namespace e2e {
namespace {

namespace demo_log = support::demo_log;

constexpr char kInstallFirstText[] = "Please install Varnholt v5.0.388 first.";
constexpr char kRegistryErrorText[] = "Failed to get data for 'version'";
constexpr char kEventSource[] = "TQuillpak";
constexpr char kNotSignedText[] =
    "varnholt.exe is not signed by this program's publisher. It was not started.";
constexpr char kSignedWithoutPinText[] =
    "TQuillpak.exe is signed but was built without its publisher's certificate. varnholt.exe was "
    "not started.";
constexpr char kAlreadyRunningText[] = "TQuillpak is already running.";
// Followed by Windows' text for why the lock's name could not be created or
// opened.
constexpr char kLockFailedLead[] = "TQuillpak cannot take its install lock: ";
constexpr wchar_t kInstallLockName[] = L"Global\\TQuillpak.Install";
// How long the helper that abandons the lock may take.
constexpr DWORD kLockHelperTimeLimitMs = 30000;
constexpr char kNotTheArchiveText[] =
    "varnholt.exe is not the archive that this program was built to start. It was not started.";
constexpr char kTooLargeText[] =
    "varnholt.exe is too large to copy: it would leave less than 1 GB free on the Windows drive. "
    "It was not started.";
// The programs that the launcher starts.
constexpr const char* kChildFileNames[] = {kArchiveFileName, kSetupFileName};
constexpr char kTempFolderName[] = "Temp";
constexpr char kProtectedFolderPrefix[] = "TQuillpak-";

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

std::string CannotStartText(const CannotStart& box) {
  return box.lead + std::string(box.file) + ": " +
         (UnderWine() ? box.wine_reason : box.windows_reason);
}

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

std::string ParentFolder(const std::string& path) {
  const auto slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

bool IsWithin(const std::string& path, const std::string& folder) {
  return SamePath(path, folder) || Lower(path).rfind(Lower(folder) + "\\", 0) == 0;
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
          window.text == kArchiveFailedText || window.text == kPasswordRefusedText ||
          window.text.rfind(kLockFailedLead, 0) == 0 || window.text == kTooLargeText);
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
  std::vector<Record> helpers;  // of a setup's that outlived the launcher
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

Record NsisSetupRecord(const std::string& nsis_log, const std::string& setup);

void CheckNsisSequence(const Observed& o) {
  EXPECT_TRUE(o.visible.empty()) << "the launcher showed windows:" << o.seen;
  std::ifstream in(o.nsis_log, std::ios::binary);
  std::string log{std::istreambuf_iterator<char>(in), {}};
  // It ran from a copy, with the copy's folder as TMP: NSIS takes its
  // temporary folder from TMP first, so its log cannot tell TEMP.
  const auto line = [&log](const std::string& text) {
    const size_t end = log.find(demo_log::kLineEnd);
    if (log.rfind(text, 0) != 0 || end == std::string::npos) return std::string();
    std::string value = log.substr(text.size(), end - text.size());
    log.erase(0, end + std::strlen(demo_log::kLineEnd));
    return value;
  };
  const std::string copy = line(demo_log::kArchiveRanFrom);
  std::string tmp = line(demo_log::kArchiveTemp);
  if (!tmp.empty() && tmp.back() == '\\') tmp.pop_back();
  EXPECT_TRUE(SamePath(ParentFolder(ParentFolder(copy)), JoinPath(o.windows_dir, kTempFolderName)))
      << "the archive ran from " << copy;
  EXPECT_TRUE(SamePath(FileNameOf(copy), kArchiveFileName)) << copy;
  EXPECT_TRUE(SamePath(tmp, ParentFolder(copy))) << "its TMP was " << tmp;
  // The setup program it left reports both, as it was started with them.
  const Record setup = NsisSetupRecord(o.nsis_log, o.setup_target);
  for (const char* name : {"TEMP", "TMP"}) {
    std::string value = "<none>";
    RecordedVariable(setup, name, value);
    EXPECT_TRUE(SamePath(value, ParentFolder(copy))) << "the setup's " << name << " was " << value;
  }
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

void CheckAlreadyRunningBox(const Observed& o) {
  CheckLaunchersBox(o, kAlreadyRunningText, DialogIcon::kInformation);
  ExpectUnchangedBut(o.windows_before, o.windows_after, std::string(), o.windows_dir);
}

void CheckLockFailedBox(const Observed& o) {
  ASSERT_NE(o.scenario.lock_failure, nullptr) << "the row names no reason";
  CheckRefused(o, kLockFailedLead + std::string(UnderWine() ? o.scenario.lock_failure->wine
                                                            : o.scenario.lock_failure->windows));
}

void CheckTooLargeBox(const Observed& o) { CheckRefused(o, kTooLargeText); }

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

// A helper that the setup left running, holding nothing of the folder,
// looked at its TEMP once the launcher had ended: the folder was still the
// one the launcher made, owner and DACL as the setup found them, and took
// its file; the launcher removed what it could (its copy of the archive)
// and recorded the folder for removal at restart, after anything in it.
void CheckKeptForHelper(const Observed& o) {
  EXPECT_TRUE(o.visible.empty()) << "the launcher showed windows:" << o.seen;
  ASSERT_EQ(o.archives.size(), 1u) << "archive runs";
  ASSERT_EQ(o.setups.size(), 1u) << "setup runs";
  EXPECT_FALSE(FileExists(o.setup_target)) << o.setup_target << " was not deleted";
  const Record& s = o.setups.front();
  const std::string folder = Value(s, key::kTemp);
  ASSERT_TRUE(SamePath(ParentFolder(Value(o.archives.front(), key::kModule)), folder))
      << "the setup's TEMP " << folder << " is not the archive's folder";
  ASSERT_EQ(o.helpers.size(), 1u) << "the setup's helper recorded nothing";
  const Record& h = o.helpers.front();
  ASSERT_NE(Ticks(h, key::kEnd), 0u) << "the helper did not finish in time";
  EXPECT_GT(Ticks(h, key::kEnd), o.run.exit_time) << "the helper looked before the launcher ended";
  EXPECT_EQ(Value(h, key::kTempFound), kFound)
      << "the helper's TEMP, " << folder << ", was gone once the launcher had ended";
  const std::string written = JoinPath(folder, kHelperFileName);
  EXPECT_TRUE(SamePath(Value(h, key::kHelperWrote), written))
      << "the helper could not write " << written;
  EXPECT_TRUE(FileExists(written)) << written << " is not there";
  const std::string made = Value(s, key::kTempSecurity);
  EXPECT_FALSE(made.empty()) << "the setup could not read its folder's security";
  EXPECT_EQ(SecurityText(folder), made) << "the folder's owner or DACL changed";
  EXPECT_FALSE(FileExists(JoinPath(folder, kArchiveFileName)))
      << "the copy of the archive, which nothing held, was left";
  const std::string recorded = testing::PrintToString(o.pending);
  ASSERT_FALSE(o.pending.empty()) << "nothing recorded for removal at restart";
  EXPECT_TRUE(SamePath(o.pending.back(), folder)) << "the folder is not last: " << recorded;
  for (const std::string& path : o.pending) {
    EXPECT_TRUE(IsWithin(path, folder)) << "recorded from elsewhere: " << path;
  }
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

// Who the user of this process's token is, as the system tells it: the
// profile from the machine's profile list, its drive and the rest, the
// known folders that the shell gives for the token, and the account's name
// and domain. The driver and the launcher run as the same user. A variable
// that the system does not tell is missing.
std::map<std::string, std::string> TokensIdentity() {
  std::map<std::string, std::string> identity;
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_IMPERSONATE, token.put())) {
    return identity;
  }
  wchar_t profile[MAX_PATH];
  DWORD length = MAX_PATH;
  if (GetUserProfileDirectoryW(token.get(), profile, &length)) {
    const std::string path = Narrow(profile);
    identity["USERPROFILE"] = path;
    identity["HOMEDRIVE"] = path.substr(0, 2);
    identity["HOMEPATH"] = path.substr(2);
  }
  for (const auto& [name, folder] : {std::pair{"APPDATA", &FOLDERID_RoamingAppData},
                                     std::pair{"LOCALAPPDATA", &FOLDERID_LocalAppData}}) {
    wchar_t* path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(*folder, KF_FLAG_DONT_VERIFY, token.get(), &path))) {
      identity[name] = Narrow(path);
    }
    CoTaskMemFree(path);
  }
  BYTE user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
  DWORD size = sizeof user;
  wchar_t name[UNLEN + 1];
  DWORD name_length = UNLEN + 1;
  wchar_t domain[MAX_PATH];
  DWORD domain_length = MAX_PATH;
  SID_NAME_USE use;
  if (GetTokenInformation(token.get(), TokenUser, user, size, &size) &&
      LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(user)->User.Sid, name, &name_length,
                        domain, &domain_length, &use)) {
    identity["USERNAME"] = Narrow(name);
    identity["USERDOMAIN"] = Narrow(domain);
  }
  return identity;
}

// What says who the user is and that only the user's hive holds: no child
// may have it.
constexpr const char* kIdentityOnlyAsText[] = {"SESSIONNAME", "CLIENTNAME", "LOGONSERVER",
                                               "HOMESHARE", "USERDNSDOMAIN"};

// Neither child took what the user set from the launcher; both have who the
// user is as the token tells it, and nothing of it that only text tells.
void CheckUserVariables(const Observed& o, const std::vector<Record>& children) {
  const std::string interpreter = JoinPath(JoinPath(o.windows_dir, "system32"), "cmd.exe");
  const std::map<std::string, std::string> tokens = TokensIdentity();
  ASSERT_EQ(tokens.size(), 7u) << "the system told this driver less of who the user is";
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
        case Seen::kTokens:
          EXPECT_EQ(value, tokens.at(variable.name)) << seen;
          break;
      }
    }
    for (const auto& [name, tokens_value] : tokens) {
      std::string value = "<none>";
      RecordedVariable(*child, name, value);
      EXPECT_EQ(value, tokens_value) << who << name;
    }
    for (const char* name : kIdentityOnlyAsText) {
      std::string value;
      EXPECT_FALSE(RecordedVariable(*child, name, value)) << who << name << "=" << value;
    }
  }
}

// How often the row looks whether the first launcher's archive has started,
// or its box is shown.
constexpr DWORD kSecondLauncherPollMs = 50;
// How long, once the launcher has ended, a helper that the setup left
// running gets to look at its TEMP, and how often the row looks whether it
// has.
constexpr DWORD kHelperTimeLimitMs = 20000;
constexpr DWORD kHelperPollMs = 50;

// The class and the text control of a message box.
constexpr char kDialogClass[] = "#32770";
constexpr int kMessageBoxTextId = 0xFFFF;
constexpr int kBoxTextSize = 1024;

struct BoxSearch {
  const char* text;
  bool found;
};

// A named callback: a lambda would not have the calling convention that
// 32-bit Windows expects.
BOOL CALLBACK LookForBox(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<BoxSearch*>(context);
  char class_name[sizeof kDialogClass + 1] = "";
  GetClassNameA(window, class_name, sizeof class_name);
  if (!IsWindowVisible(window) || std::strcmp(class_name, kDialogClass) != 0) return TRUE;
  char text[kBoxTextSize] = "";
  GetDlgItemTextA(window, kMessageBoxTextId, text, sizeof text);
  search->found = search->found || text == std::string(search->text);
  return TRUE;
}

// Whether a visible box on this desktop says `text`.
bool BoxShown(const char* text) {
  BoxSearch search{text, false};
  EnumWindows(LookForBox, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// What holds the install lock's name from before the launcher starts until
// the row is over (see LockName).
class LockNameTaken {
 public:
  explicit LockNameTaken(LockName how) {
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

 private:
  UniqueHandle handle_;
};

// A second launcher, started while the first one held the install (its
// archive ran, or its box was open), showed that the first one runs (which
// it can only tell while the first holds the install), started nothing (the
// first run's checks count what ran) and ended with 0.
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
    case Outcome::kTooLargeBox:
      return CheckTooLargeBox;
    case Outcome::kArchiveFailedBox:
      return CheckArchiveFailedBox;
    case Outcome::kLeftForRestart:
      return CheckLeftForRestart;
    case Outcome::kAlreadyRunningBox:
      return CheckAlreadyRunningBox;
    case Outcome::kLockFailedBox:
      return CheckLockFailedBox;
    case Outcome::kKeptForHelper:
      return CheckKeptForHelper;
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
  if (scenario.archive == Archive::kBeyondTheDrivesRoom) {
    MakeSparseFile(archive_w, JoinPath(windows_dir, kTempFolderName));
  }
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
  const bool helper_outlives = scenario.outcome == Outcome::kKeptForHelper;
  if (scenario.outcome == Outcome::kSetupHeld || scenario.outcome == Outcome::kLeftForRestart ||
      helper_outlives) {
    release_holder.reset(CreateEventA(nullptr, TRUE, FALSE, release_name.c_str()));
    ASSERT_TRUE(release_holder) << "no event to release the holder: " << LastErrorText();
    hold = std::make_unique<StandInSetting>(kSetupHoldEventVariable, release_name.c_str());
  }
  // What the setup's helper does once the launcher has ended, before the
  // runner ends whatever the launcher left running.
  std::function<void()> after_end;
  if (helper_outlives) {
    after_end = [&records] {
      const ULONGLONG deadline = GetTickCount64() + kHelperTimeLimitMs;
      for (;;) {
        const std::vector<Record> helpers = Records(records.path(), kHelperRecordPrefix);
        if (!helpers.empty() && helpers.front().count(key::kEnd) == 1) return;
        if (GetTickCount64() > deadline) return;
        Sleep(kHelperPollMs);
      }
    };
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
  const LockNameTaken lock_name(scenario.lock_name);
  const auto windows_before = Listing(windows_dir);
  std::unique_ptr<FolderWatch> copy_folders;
  if (scenario.copy_folder != CopyFolder::kUnwatched) {
    copy_folders = std::make_unique<FolderWatch>(JoinPath(windows_dir, kTempFolderName),
                                                 kProtectedFolderPrefix);
  }
  // The second launcher, started once the first one's archive has; or, where
  // the first asks for the product, once its box is shown, which stays open
  // until the second has ended.
  ProgramRun second_run;
  std::string second_failure;
  std::thread second;
  UniqueHandle answers_held;
  const bool first_asks = scenario.started_twice && !scenario.unattended &&
                          scenario.outcome == Outcome::kInstallFirstBox;
  if (first_asks) {
    answers_held.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(answers_held) << "no event to hold the box: " << LastErrorText();
  }
  if (scenario.started_twice) {
    second = std::thread([&] {
      try {
        const ULONGLONG deadline = GetTickCount64() + kLauncherTimeLimitMs;
        while (first_asks ? !BoxShown(kInstallFirstText)
                          : Records(records.path(), kArchiveRecordPrefix).empty()) {
          if (GetTickCount64() > deadline) {
            throw std::runtime_error(first_asks ? "the first launcher showed no box"
                                                : "the archive never started");
          }
          Sleep(kSecondLauncherPollMs);
        }
        second_run = RunProgram(launcher_w, {.current_dir = work.path(),
                                             .time_limit_ms = kLauncherTimeLimitMs,
                                             .desktop = unseen ? unseen->Name() : std::wstring()});
      } catch (const std::exception& e) {
        second_failure = e.what();
      }
      if (answers_held) SetEvent(answers_held.get());
    });
  }
  const ProgramRun run = RunProgram(
      launcher_w,
      {.arguments = scenario.arguments,
       .current_dir = work.path(),
       .time_limit_ms = kLauncherTimeLimitMs,
       .ended = release_holder.get(),
       .count_wakeups = scenario.measure_idle_wait,
       .desktop = unseen ? unseen->Name() : std::wstring(),
       .before_resume = swap,
       .environment = launcher_environment.empty() ? nullptr : launcher_environment.data(),
       .hold_answers = answers_held.get(),
       .after_end = after_end});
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
  if (copy_folders) {
    const std::vector<std::string> made = copy_folders->Finish();
    if (scenario.copy_folder == CopyFolder::kNeverMade) {
      EXPECT_TRUE(made.empty()) << "the archive was copied into the Windows folder's Temp, in "
                                << testing::PrintToString(made);
    } else {
      EXPECT_FALSE(made.empty()) << "no folder seen made for the copy: the watch shows nothing";
    }
  }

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
                          .helpers = Records(records.path(), kHelperRecordPrefix),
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
  const bool box_outcome =
      scenario.outcome == Outcome::kInstallFirstBox ||
      scenario.outcome == Outcome::kRegistryErrorBox ||
      scenario.outcome == Outcome::kNotSignedBox ||
      scenario.outcome == Outcome::kSignedWithoutPin ||
      scenario.outcome == Outcome::kNotTheArchiveBox || scenario.outcome == Outcome::kTooLargeBox ||
      scenario.outcome == Outcome::kArchiveFailedBox ||
      scenario.outcome == Outcome::kAlreadyRunningBox ||
      scenario.outcome == Outcome::kLockFailedBox || scenario.cannot_start != nullptr;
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
    CheckUserVariables(observed, children);
  }
  if (scenario.check_children && !testing::Test::HasFatalFailure()) {
    ASSERT_FALSE(observed.archives.empty() || observed.setups.empty())
        << "a child recorded nothing";
    scenario.check_children({observed.archives.front(), observed.setups.front()});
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

}  // namespace

void RunScenario(const Scenario& scenario) {
  bool wine_ended_a_start = false;
  RunRow(scenario, true, wine_ended_a_start);
  if (wine_ended_a_start) RunRow(scenario, false, wine_ended_a_start);
}

std::string RowName(const testing::TestParamInfo<Scenario>& info) { return info.param.name; }

void PrintTo(const Scenario& row, std::ostream* out) { *out << row.name; }

}  // namespace e2e
