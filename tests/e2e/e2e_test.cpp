// Runs the built launcher under real conditions: the installed version in the
// registry's 32-bit view, the archive stand-in beside it, the Windows
// directory it unpacks into. Watches its windows and reads what the
// stand-ins recorded.
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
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
#include "e2e_paths.h"
#include "record.h"
#include "process_runner.h"
#include "win_util.h"
#include "window_watch.h"

namespace e2e {
namespace {

constexpr char kSoftwareKey[] = "SOFTWARE";
constexpr char kMakerKey[] = "VarnholtLab";
constexpr char kProductKey[] =
    "SOFTWARE\\VarnholtLab\\Installedproducts\\Varnholt Anti-Virus Personal";
constexpr char kVersionValue[] = "version";

constexpr char kArchiveFileName[] = "varnholt.exe";
constexpr char kSetupFileName[] = "VarnSetup.exe";
constexpr char kLauncherFileName[] = "TQuillpak.exe";
constexpr char kInstallFirstText[] = "Please install Varnholt v5.0.388 first.";
constexpr char kInstallFirstCaption[] = "Information";
constexpr char kRegistryErrorText[] = "Failed to get data for 'version'";
constexpr char kPasswordMask[] = "<password>";
// Names the file where the NSIS archive and the setup program it carries
// tell what they did.
constexpr char kNsisLogVariable[] = "TQUILLPAK_DEMO_LOG";

constexpr DWORD kLauncherTimeLimitMs = 45000;
constexpr DWORD kFixtureTimeLimitMs = 20000;
constexpr double kTicksPerMs = 10000.0;

std::string Masked(std::string text) {
  const std::string password = kArchivePassword;
  if (password.empty()) return text;
  for (auto at = text.find(password); at != std::string::npos; at = text.find(password, at)) {
    text.replace(at, password.size(), kPasswordMask);
  }
  return text;
}

std::string ArchiveSwitches(const std::string& folder, const std::string& password) {
  return "-o" + folder + " -p" + password + " -y";
}

std::uint64_t Ticks(const Record& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? 0 : std::stoull(found->second);
}

std::string Value(const Record& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? std::string("<missing>") : found->second;
}

bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream in_a(a, std::ios::binary);
  std::ifstream in_b(b, std::ios::binary);
  const std::string bytes_a{std::istreambuf_iterator<char>(in_a), {}};
  const std::string bytes_b{std::istreambuf_iterator<char>(in_b), {}};
  return !bytes_a.empty() && bytes_a == bytes_b;
}

void Copy(const std::string& from, const std::string& to) {
  if (!CopyFileA(from.c_str(), to.c_str(), FALSE)) {
    throw std::runtime_error("cannot copy " + from + " to " + to + ": " + LastErrorText());
  }
}

// A file under test: the one this tree built, or the file of that name in
// the build tree that the environment names.
std::string UnderTest(const char* built, const char* file_name) {
  const std::string tree = EnvironmentVariable(kTreeVariable);
  return ToWindowsPath(tree.empty() ? std::string(built) : tree + "/" + file_name);
}

// ---------------------------------------------------------------- registry

// Removes the maker's key from both registry views now and when it goes, so
// that no scenario sees another's installation, failed or not.
class InstalledProductGuard {
 public:
  InstalledProductGuard() { Remove(); }
  InstalledProductGuard(const InstalledProductGuard&) = delete;
  InstalledProductGuard& operator=(const InstalledProductGuard&) = delete;
  ~InstalledProductGuard() { Remove(); }

  static void Remove() {
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      UniqueRegKey software;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSoftwareKey, 0, KEY_ALL_ACCESS | view,
                        software.put()) == ERROR_SUCCESS) {
        RegDeleteTreeA(software.get(), kMakerKey);
      }
    }
  }
};

UniqueRegKey CreateProductKey(REGSAM view) {
  UniqueRegKey key;
  const LONG status =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS | view, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) {
    throw std::runtime_error("cannot create the product key: error " + std::to_string(status));
  }
  return key;
}

void SetValue(HKEY key, DWORD type, const void* data, DWORD size) {
  const LONG status =
      RegSetValueExA(key, kVersionValue, 0, type, static_cast<const BYTE*>(data), size);
  if (status != ERROR_SUCCESS) {
    throw std::runtime_error("cannot set the version value: error " + std::to_string(status));
  }
}

void SetVersion(REGSAM view, const char* version) {
  UniqueRegKey key = CreateProductKey(view);
  SetValue(key.get(), REG_SZ, version, static_cast<DWORD>(std::strlen(version) + 1));
}

// A fresh folder under the temp folder, named for this process.
std::string NewTestFolderPath() {
  static int count = 0;
  return JoinPath(TempDirectory(), "tqp-e2e-" + std::to_string(GetCurrentProcessId()) + "-" +
                                       std::to_string(++count));
}

std::vector<Record> Records(const std::string& folder, const char* prefix) {
  std::vector<Record> records;
  for (const auto& path : FilesMatching(folder, std::string(prefix) + "-*" + kRecordExtension)) {
    records.push_back(ReadRecord(path));
  }
  return records;
}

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

// kLongVersion: kLongVersionText, megabytes long.
enum class Installed { kVersion, kKeyWithoutValue, kNoKey, kEightByteDword, kLongVersion };
// kNsis: the archive that the build makes with NSIS, not the stand-in.
enum class Archive { kExtracts, kMissing, kLeavesNothing, kNsis };
enum class Place { kTempFolder, kDriveRoot };
enum class Outcome {
  kWholeSequence,     // archive, then setup, then the setup is deleted
  kInstallFirstBox,   // the information box; nothing started
  kRegistryErrorBox,  // the stop box; nothing started
  kNothingRuns,       // no archive to start: nothing run, nothing deleted
  kArchiveOnly,       // the archive ran and left no setup behind
  kSetupHeld,         // as the whole sequence, but the setup cannot be deleted
  kSetupReadOnly,     // as the whole sequence; deleted or not, as the shell decides
  kSetupIsFolder,     // a folder where the setup belongs
  kNsisSequence,      // the whole sequence, told by the NSIS archive's log
  kSetupNotAProgram,  // the archive left a setup that cannot start; removed
};

// A box that the system shows on the launcher's behalf and that the
// launcher cannot suppress. Windows and Wine word it differently; a row
// accepts Wine's boxes under Wine and Windows' boxes on Windows.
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

const SystemBoxes kCannotStartArchive{
    "the shell's error for an archive it cannot find",
    {{true, "File not found.", nullptr, true}, {false, nullptr, kArchiveFileName, true}}};
const SystemBoxes kCannotStartSetup{
    "the shell's error for a setup program it cannot find",
    {{true, "File not found.", nullptr, true}, {false, nullptr, kSetupFileName, true}}};
const SystemBoxes kCannotStartNotAProgram{
    "the shell's error for a setup program that is no program",
    // Wine's box leaves the file's name out of its text.
    {{true, "Bad EXE format for ", nullptr, true}, {false, nullptr, kSetupFileName, false}}};
// Wine's shell deletes silently or fails silently; Windows' names the file.
const SystemBoxes kCannotDeleteSetup{"the shell's error for a setup program it cannot delete",
                                     {{false, nullptr, kSetupFileName, false}}};

struct Scenario {
  const char* name;
  Installed installed;
  const char* version;  // for Installed::kVersion
  // Written to the 64-bit view, where the launcher must not look.
  const char* other_view_version;
  const char* launcher_name;
  const char* arguments;
  Archive archive;
  Place place;
  Outcome outcome;
  const char* box_caption;  // for the two box outcomes
  // A setup program already in the Windows directory, that must stay unrun.
  bool plant_setup;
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
    {"installed_5_0_388", Installed::kVersion, "5.0.388", "5.0.387", kLauncherFileName, "",
     Archive::kExtracts, Place::kTempFolder, Outcome::kWholeSequence, nullptr, false},
    {"newer_5_1", Installed::kVersion, "5.1", "5.0.387", kLauncherFileName, "", Archive::kExtracts,
     Place::kTempFolder, Outcome::kWholeSequence, nullptr, false},
    {"component_without_digits_5_x_388", Installed::kVersion, "5.x.388", "5.0.387",
     kLauncherFileName, "", Archive::kExtracts, Place::kTempFolder, Outcome::kWholeSequence,
     nullptr, false},
    {"older_5_0_387", Installed::kVersion, "5.0.387", "5.0.388", kLauncherFileName, "",
     Archive::kExtracts, Place::kTempFolder, Outcome::kInstallFirstBox, kInstallFirstCaption,
     false},
    {"key_without_value", Installed::kKeyWithoutValue, nullptr, "5.0.388", kLauncherFileName, "",
     Archive::kExtracts, Place::kTempFolder, Outcome::kInstallFirstBox, kInstallFirstCaption,
     false},
    {"no_key", Installed::kNoKey, nullptr, "5.0.388", kLauncherFileName, "", Archive::kExtracts,
     Place::kTempFolder, Outcome::kInstallFirstBox, kInstallFirstCaption, false},
    {"archive_missing", Installed::kVersion, "5.0.388", nullptr, kLauncherFileName, "",
     Archive::kMissing, Place::kTempFolder, Outcome::kNothingRuns, nullptr, true, nullptr, nullptr,
     false, nullptr, &kCannotStartArchive},
    {"archive_leaves_nothing", Installed::kVersion, "5.0.388", nullptr, kLauncherFileName, "",
     Archive::kLeavesNothing, Place::kTempFolder, Outcome::kArchiveOnly, nullptr, false, nullptr,
     nullptr, false, nullptr, &kCannotStartSetup},
    {"version_is_eight_byte_dword", Installed::kEightByteDword, nullptr, "5.0.388",
     "TQuillPak.Two.exe", "", Archive::kExtracts, Place::kTempFolder, Outcome::kRegistryErrorBox,
     "Tquillpak", false},
    {"arguments_ignored", Installed::kVersion, "5.0.388", nullptr, kLauncherFileName,
     "/S -oD:\\x --help", Archive::kExtracts, Place::kTempFolder, Outcome::kWholeSequence, nullptr,
     false},
    {"from_drive_root", Installed::kVersion, "5.0.388", nullptr, kLauncherFileName, "",
     Archive::kExtracts, Place::kDriveRoot, Outcome::kWholeSequence, nullptr, false},
    {"nsis_payload", Installed::kVersion, "5.0.388", nullptr, kLauncherFileName, "", Archive::kNsis,
     Place::kTempFolder, Outcome::kNsisSequence, nullptr, false},
    // Faults a user's machine throws at the launcher.
    {"archive_fails_after_extracting", Installed::kVersion, "5.0.388", nullptr, kLauncherFileName,
     "", Archive::kExtracts, Place::kTempFolder, Outcome::kWholeSequence, nullptr, false,
     kArchiveExitCodeVariable, "7"},
    {"setup_runs_long", Installed::kVersion, "5.0.388", nullptr, kLauncherFileName, "",
     Archive::kExtracts, Place::kTempFolder, Outcome::kWholeSequence, nullptr, false,
     kSetupRunMsVariable, kLongSetupMsText, true},
    {"setup_held_open", Installed::kVersion, "5.0.388", nullptr, kLauncherFileName, "",
     Archive::kExtracts, Place::kTempFolder, Outcome::kSetupHeld, nullptr, false, nullptr, nullptr,
     false, nullptr, &kCannotDeleteSetup},
    {"setup_read_only", Installed::kVersion, "5.0.388", nullptr, kLauncherFileName, "",
     Archive::kExtracts, Place::kTempFolder, Outcome::kSetupReadOnly, nullptr, false,
     kArchiveReadOnlyVariable, "1", false, nullptr, &kCannotDeleteSetup},
    // The folder is opened in another program's window, not the launcher's,
    // and the removal leaves it alone: no box at all.
    {"setup_is_a_folder", Installed::kVersion, "5.0.388", nullptr, kLauncherFileName, "",
     Archive::kExtracts, Place::kTempFolder, Outcome::kSetupIsFolder, nullptr, false,
     kArchiveFolderVariable, "1"},
    {"archive_runs_long", Installed::kVersion, "5.0.388", nullptr, kLauncherFileName, "",
     Archive::kExtracts, Place::kTempFolder, Outcome::kWholeSequence, nullptr, false, nullptr,
     nullptr, false, kLongArchiveMsText},
    {"setup_broadcasts_a_setting_change", Installed::kVersion, "5.0.388", nullptr,
     kLauncherFileName, "", Archive::kExtracts, Place::kTempFolder, Outcome::kWholeSequence,
     nullptr, false, kSetupBroadcastVariable, "1"},
    {"setup_is_not_a_program", Installed::kVersion, "5.0.388", nullptr, kLauncherFileName, "",
     Archive::kExtracts, Place::kTempFolder, Outcome::kSetupNotAProgram, nullptr, false,
     kArchiveNotProgramVariable, "1", false, nullptr, &kCannotStartNotAProgram},
    {"newer_version_megabytes_long", Installed::kLongVersion, nullptr, "5.0.387", kLauncherFileName,
     "", Archive::kExtracts, Place::kTempFolder, Outcome::kWholeSequence, nullptr, false},
    {"dlls_planted_beside_it", Installed::kVersion, "5.0.388", nullptr, kLauncherFileName, "",
     Archive::kExtracts, Place::kTempFolder, Outcome::kWholeSequence, nullptr, false, nullptr,
     nullptr, false, nullptr, nullptr, true},
};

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
      SetValue(key.get(), REG_DWORD, &too_wide, sizeof too_wide);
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

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class LauncherScenario : public testing::TestWithParam<Scenario> {};

// Every box the launcher may show of its own; a box with other text came
// from the system.
bool IsLaunchersOwnBox(const SeenWindow& window) {
  return window.is_dialog &&
         (window.text == kInstallFirstText || window.text == kRegistryErrorText);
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

// Fails on every visible window but the system boxes that the row allows.
void ExpectOnlyAllowedSystemBoxes(const std::vector<const SeenWindow*>& visible,
                                  const SystemBoxes* allowed) {
  for (const SeenWindow* window : visible) {
    EXPECT_TRUE(IsAllowedSystemBox(*window, allowed))
        << "a window that is not " << (allowed != nullptr ? allowed->name : "allowed in this row")
        << ": " << Describe(*window);
    if (window->is_dialog) std::cout << "system box: " << Describe(*window) << "\n";
  }
}

// What stands in a folder, one line per entry: name, attributes, size and
// last write. A row compares it before and after the launcher ran.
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

TEST_P(LauncherScenario, Behaves) {
  const Scenario& scenario = GetParam();
  const std::string windows_dir = WindowsDirectory();
  const InstalledProductGuard registry;
  Install(scenario);

  const ScopedFolder test_folder(NewTestFolderPath());
  const ScopedFolder records(JoinPath(test_folder.path(), "records"));
  const ScopedFolder work(JoinPath(test_folder.path(), "work"));
  std::string app_dir;
  // Taken out again, also from the drive root, which outlives the test.
  std::deque<ScopedFile> placed;
  if (scenario.place == Place::kDriveRoot) {
    app_dir = DriveRoot();
  } else {
    app_dir = JoinPath(test_folder.path(), "app");
    if (!CreateDirectoryA(app_dir.c_str(), nullptr)) FAIL() << "cannot create " << app_dir;
  }
  const std::string launcher = JoinPath(app_dir, scenario.launcher_name);
  const std::string archive = JoinPath(app_dir, kArchiveFileName);
  const std::string setup_target = JoinPath(windows_dir, kSetupFileName);
  // Copies of the setup stand-in where a launcher that resolves the setup's
  // name against the wrong folder would find, run and delete them.
  const std::vector<std::string> decoys = {JoinPath(app_dir, kSetupFileName),
                                           JoinPath(work.path(), kSetupFileName),
                                           JoinPath(SystemDirectory(), kSetupFileName)};
  placed.emplace_back(launcher);
  placed.emplace_back(archive);
  for (const auto& decoy : decoys) placed.emplace_back(decoy);
  const ScopedFile setup_in_windows(setup_target);

  Copy(UnderTest(kLauncherPath, kLauncherFileName), launcher);
  if (scenario.archive == Archive::kNsis) {
    Copy(UnderTest(kNsisPayloadPath, kArchiveFileName), archive);
  } else if (scenario.archive != Archive::kMissing) {
    Copy(ToWindowsPath(kArchiveFixturePath), archive);
  }
  for (const auto& decoy : decoys) Copy(ToWindowsPath(kSetupFixturePath), decoy);
  if (scenario.plant_setup) Copy(ToWindowsPath(kSetupFixturePath), setup_target);
  if (scenario.plant_dlls) {
    for (const char* name : kPlantedDllNames) {
      for (const std::string& folder : {app_dir, work.path()}) {
        placed.emplace_back(JoinPath(folder, name));
        Copy(ToWindowsPath(kPlantedDllPath), placed.back().path());
      }
    }
  }

  const ScopedEnvironmentVariable record_dir(kRecordDirVariable, records.path().c_str());
  const ScopedEnvironmentVariable leave_nothing(
      kArchiveLeavesNothingVariable, scenario.archive == Archive::kLeavesNothing ? "1" : nullptr);
  const std::string nsis_log = JoinPath(test_folder.path(), "nsis.log");
  const ScopedEnvironmentVariable nsis_log_variable(
      kNsisLogVariable, scenario.archive == Archive::kNsis ? nsis_log.c_str() : nullptr);
  std::unique_ptr<ScopedEnvironmentVariable> fault;
  if (scenario.fault_variable != nullptr) {
    fault =
        std::make_unique<ScopedEnvironmentVariable>(scenario.fault_variable, scenario.fault_value);
  }
  const ScopedEnvironmentVariable archive_run_ms(kArchiveRunMsVariable, scenario.archive_run_ms);
  // The setup's holder keeps the file until the launcher has ended, however
  // long the launcher takes to try the removal.
  const std::string release_name = "tqp-e2e-release-" + std::to_string(GetCurrentProcessId());
  UniqueHandle release_holder;
  std::unique_ptr<ScopedEnvironmentVariable> hold;
  if (scenario.outcome == Outcome::kSetupHeld) {
    release_holder.reset(CreateEventA(nullptr, TRUE, FALSE, release_name.c_str()));
    ASSERT_TRUE(release_holder) << "no event to release the holder: " << LastErrorText();
    hold =
        std::make_unique<ScopedEnvironmentVariable>(kSetupHoldEventVariable, release_name.c_str());
  }

  // Opening a folder shows it in a window of another program, which a user
  // would close; the launcher waits for that program if the shell started one.
  std::unique_ptr<FolderWindowCloser> folder_windows;
  if (scenario.outcome == Outcome::kSetupIsFolder) {
    folder_windows = std::make_unique<FolderWindowCloser>(kSetupFileName);
  }
  const auto windows_before = Listing(windows_dir);
  const ProgramRun run = RunProgram(launcher, scenario.arguments, work.path(), kLauncherTimeLimitMs,
                                    release_holder.get(), scenario.measure_idle_wait);
  const auto windows_after = Listing(windows_dir);
  const std::vector<std::string> closed_folder_windows =
      folder_windows ? folder_windows->Finish() : std::vector<std::string>();
  const std::string seen = DescribeAll(run.windows);
  ASSERT_FALSE(run.timed_out) << "the launcher did not end within " << kLauncherTimeLimitMs
                              << " ms; its windows:" << seen;
  EXPECT_EQ(run.exit_code, 0u);

  const std::vector<Record> archives = Records(records.path(), kArchiveRecordPrefix);
  const std::vector<Record> setups = Records(records.path(), kSetupRecordPrefix);
  for (const auto& decoy : decoys) {
    EXPECT_TRUE(FileExists(decoy)) << decoy << " was deleted";
  }
  if (scenario.plant_dlls) {
    ExpectNoPlantedDllLoaded(records.path(), launcher,
                             JoinPath(test_folder.path(), "recorder-check.dll"));
  }

  std::vector<const SeenWindow*> visible;
  for (const auto& window : run.windows) {
    if (window.ever_visible) visible.push_back(&window);
  }

  switch (scenario.outcome) {
    case Outcome::kWholeSequence: {
      EXPECT_TRUE(visible.empty()) << "the launcher showed windows:" << seen;
      ASSERT_EQ(archives.size(), 1u) << "archive runs";
      const Record& a = archives.front();

      const std::string expected = ArchiveSwitches(windows_dir, kArchivePassword);
      EXPECT_TRUE(Value(a, key::kTail) == expected)
          << "the archive got \"" << Masked(Value(a, key::kTail)) << "\", expected \""
          << Masked(expected) << "\"";
      EXPECT_TRUE(SamePath(Value(a, key::kModule), archive)) << Value(a, key::kModule);
      EXPECT_TRUE(SamePath(Value(a, key::kCurrentDir), work.path())) << Value(a, key::kCurrentDir);
      EXPECT_EQ(Value(a, key::kShowWindow), std::to_string(SW_SHOWNORMAL));

      ASSERT_EQ(setups.size(), 1u) << "setup runs";
      const Record& s = setups.front();
      EXPECT_EQ(Value(s, key::kTail), "");
      EXPECT_TRUE(SamePath(Value(s, key::kModule), setup_target)) << Value(s, key::kModule);
      EXPECT_TRUE(SamePath(Value(s, key::kCurrentDir), work.path())) << Value(s, key::kCurrentDir);
      EXPECT_EQ(Value(s, key::kShowWindow), std::to_string(SW_SHOWNORMAL));

      ASSERT_NE(Ticks(a, key::kEnd), 0u) << "the archive was still running";
      ASSERT_NE(Ticks(s, key::kEnd), 0u) << "the setup was still running when the launcher ended";
      EXPECT_GT(Ticks(s, key::kStart), Ticks(a, key::kEnd))
          << "the setup started before the archive had ended";
      ASSERT_NE(run.exit_time, 0u);
      EXPECT_LT(Ticks(s, key::kEnd), run.exit_time) << "the launcher ended before the setup";
      EXPECT_FALSE(FileExists(setup_target)) << setup_target << " was not deleted";
      if (scenario.fault_variable == kSetupBroadcastVariable) {
        EXPECT_EQ(Value(s, key::kBroadcast), kBroadcastReturned)
            << "the setup's broadcast did not return";
      }
      if (scenario.measure_idle_wait) {
        const double waited = static_cast<double>(Ticks(s, key::kEnd) - Ticks(s, key::kStart));
        ASSERT_GE(waited, kLongSetupMs * kTicksPerMs) << "the setup did not run long";
        const Spent spent = SpentWithin(run.samples, Ticks(s, key::kStart), Ticks(s, key::kEnd));
        ASSERT_GE(static_cast<double>(spent.span), kIdleSpanShare * waited)
            << "too few samples of the launcher while the setup ran";
        std::cout << "launcher processor time " << spent.processor_time / kTicksPerMs << " ms and "
                  << spent.wakeups << " wakeups of its main thread over "
                  << spent.span / kTicksPerMs << " ms of the setup's run\n";
        EXPECT_LT(static_cast<double>(spent.processor_time), kIdleShare * spent.span)
            << "the launcher kept the processor busy while it waited";
        ASSERT_GE(spent.wakeups, 0) << "cannot count the wakeups of the launcher's main thread";
        EXPECT_LE(spent.wakeups, kIdleWakeups)
            << "the launcher's main thread kept waking up while it waited";
      }
      break;
    }
    case Outcome::kSetupHeld:
    case Outcome::kSetupReadOnly: {
      // The shell may report a file it cannot delete in a box of its own.
      ExpectOnlyAllowedSystemBoxes(visible, scenario.system_boxes);
      ASSERT_EQ(archives.size(), 1u) << "archive runs";
      ASSERT_EQ(setups.size(), 1u) << "setup runs";
      ASSERT_NE(Ticks(setups.front(), key::kEnd), 0u) << "the setup was still running";
      // The removal touches that one file and nothing else.
      ExpectUnchangedBut(windows_before, windows_after, kSetupFileName, windows_dir);
      const DWORD attributes = GetFileAttributesA(setup_target.c_str());
      if (scenario.outcome == Outcome::kSetupHeld) {
        EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "a file held open was deleted";
      } else if (UnderWine()) {
        // Wine's shell refuses to delete a read-only file; the file stays
        // as the archive left it.
        EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "Wine's shell deleted it";
        EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u) << "no longer read-only";
      } else {
        // Windows' shell deletes a read-only file when it asks no
        // confirmation.
        EXPECT_EQ(attributes, INVALID_FILE_ATTRIBUTES) << setup_target << " was not deleted";
      }
      break;
    }
    case Outcome::kNsisSequence: {
      EXPECT_TRUE(visible.empty()) << "the launcher showed windows:" << seen;
      std::ifstream in(nsis_log, std::ios::binary);
      const std::string log{std::istreambuf_iterator<char>(in), {}};
      // The archive masks the password in its log itself.
      const std::string expected = "archive: switches " + ArchiveSwitches(windows_dir, "********") +
                                   "\r\n" + "archive: password accepted\r\n" + "archive: wrote " +
                                   setup_target + "\r\n" + "archive: exit code 0\r\n" +
                                   "setup: ran from " + setup_target + "\r\n" +
                                   "setup: command line tail []\r\n";
      EXPECT_EQ(log.find(kArchivePassword), std::string::npos) << "the log holds the password";
      EXPECT_TRUE(log == expected) << "the log:\n" << Masked(log) << "expected:\n" << expected;
      EXPECT_FALSE(FileExists(setup_target)) << setup_target << " was not deleted";
      break;
    }
    case Outcome::kSetupIsFolder: {
      ExpectOnlyAllowedSystemBoxes(visible, scenario.system_boxes);
      EXPECT_TRUE(setups.empty()) << "a setup was run";
      ASSERT_EQ(archives.size(), 1u) << "archive runs";
      for (const auto& caption : closed_folder_windows) {
        std::cout << "closed a window of another program: \"" << caption << "\"\n";
      }
      // The folder was never the launcher's: it and what it holds stay.
      const DWORD attributes = GetFileAttributesA(setup_target.c_str());
      EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES &&
                  (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
          << "the folder " << setup_target << " was removed";
      const std::string kept = JoinPath(setup_target, kKeptFileName);
      EXPECT_TRUE(FileExists(kept)) << kept << " was removed";
      ExpectUnchangedBut(windows_before, windows_after, kSetupFileName, windows_dir);
      break;
    }
    case Outcome::kInstallFirstBox:
    case Outcome::kRegistryErrorBox: {
      const bool install_first = scenario.outcome == Outcome::kInstallFirstBox;
      EXPECT_TRUE(archives.empty()) << "the archive was run";
      EXPECT_TRUE(setups.empty()) << "a setup was run";
      ASSERT_EQ(visible.size(), 1u) << "expected exactly the box; seen:" << seen;
      const SeenWindow& box = *visible.front();
      ASSERT_TRUE(box.is_dialog) << seen;
      EXPECT_TRUE(box.answered);
      EXPECT_EQ(box.text, install_first ? kInstallFirstText : kRegistryErrorText);
      EXPECT_EQ(box.caption, scenario.box_caption);
      EXPECT_EQ(box.icon, install_first ? DialogIcon::kInformation : DialogIcon::kStop)
          << box.icon_detail;
      EXPECT_TRUE(box.owner_in_process) << "the box has no owner of the launcher's";
      EXPECT_FALSE(box.owner_visible) << "the box's owner was visible";
      const SeenWindow* owner = Find(run.windows, box.owner);
      ASSERT_NE(owner, nullptr) << "the box's owner is not a top-level window of the launcher";
      EXPECT_FALSE(owner->ever_visible) << "the box's owner was shown: " << Describe(*owner);
      break;
    }
    case Outcome::kSetupNotAProgram: {
      // The shell may report that it cannot start the file in a box of its
      // own; the removal runs all the same.
      ExpectOnlyAllowedSystemBoxes(visible, scenario.system_boxes);
      EXPECT_TRUE(setups.empty()) << "a setup was run";
      ASSERT_EQ(archives.size(), 1u) << "archive runs";
      EXPECT_EQ(Value(archives.front(), key::kExitCode), "0");
      ASSERT_NE(Ticks(archives.front(), key::kEnd), 0u) << "the archive was still running";
      EXPECT_FALSE(FileExists(setup_target)) << setup_target << " was not removed";
      break;
    }
    case Outcome::kNothingRuns:
    case Outcome::kArchiveOnly: {
      // The system may report a file it cannot start in a box of its own;
      // that box is answered, and allowed. No other box is.
      ExpectOnlyAllowedSystemBoxes(visible, scenario.system_boxes);
      EXPECT_TRUE(setups.empty()) << "a setup was run";
      if (scenario.outcome == Outcome::kNothingRuns) {
        EXPECT_TRUE(archives.empty()) << "an archive was run";
        EXPECT_TRUE(FileExists(setup_target)) << setup_target << " was deleted";
      } else {
        ASSERT_EQ(archives.size(), 1u) << "archive runs";
        EXPECT_EQ(Value(archives.front(), key::kExitCode),
                  std::to_string(kArchiveLeftNothingExitCode));
        EXPECT_FALSE(FileExists(setup_target)) << setup_target << " appeared";
      }
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, LauncherScenario, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- the stand-ins

// The archive stand-in must refuse what the real archive refuses, or a
// launcher passing wrong switches would still see its setup run.
struct ArchiveCall {
  const char* name;
  const char* switches_after_folder;  // appended to "-o<folder>"; <pw> is the password
  bool leave_nothing;
  bool extracts;
};

const ArchiveCall kArchiveCalls[] = {
    {"right_switches", " -p<pw> -y", false, true},
    {"wrong_password", " -p<pw>x -y", false, false},
    {"no_password", " -p -y", false, false},
    {"missing_yes", " -p<pw>", false, false},
    {"extra_switch", " -p<pw> -y -z", false, false},
    {"doubled_blank", "  -p<pw> -y", false, false},
    {"told_to_leave_nothing", " -p<pw> -y", true, false},
};

void PrintTo(const ArchiveCall& call, std::ostream* out) { *out << call.name; }

class ArchiveStandIn : public testing::TestWithParam<ArchiveCall> {};

TEST_P(ArchiveStandIn, ExtractsOnlyWithExactSwitches) {
  const ArchiveCall& call = GetParam();
  const ScopedFolder folder(NewTestFolderPath());
  const ScopedFolder out(JoinPath(folder.path(), "out"));
  const ScopedEnvironmentVariable record_dir(kRecordDirVariable, folder.path().c_str());
  const ScopedEnvironmentVariable leave_nothing(kArchiveLeavesNothingVariable,
                                                call.leave_nothing ? "1" : nullptr);
  std::string switches = "-o" + out.path() + call.switches_after_folder;
  const std::string placeholder = "<pw>";
  const auto at = switches.find(placeholder);
  if (at != std::string::npos) switches.replace(at, placeholder.size(), kArchivePassword);

  const ProgramRun run =
      RunProgram(ToWindowsPath(kArchiveFixturePath), switches, folder.path(), kFixtureTimeLimitMs);
  ASSERT_FALSE(run.timed_out);
  const std::string written = JoinPath(out.path(), kSetupFileName);
  if (call.extracts) {
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_TRUE(SameBytes(written, ToWindowsPath(kSetupFixturePath)))
        << written << " is not the setup stand-in";
  } else {
    EXPECT_NE(run.exit_code, 0u);
    EXPECT_TRUE(FilesMatching(out.path(), "*").empty()) << "something was written";
  }
  const std::vector<Record> records = Records(folder.path(), kArchiveRecordPrefix);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(Value(records.front(), key::kTail) == switches)
      << Masked(Value(records.front(), key::kTail));
  EXPECT_EQ(Value(records.front(), key::kShowWindow), std::to_string(kLauncherShowWindow));
}

INSTANTIATE_TEST_SUITE_P(Calls, ArchiveStandIn, testing::ValuesIn(kArchiveCalls),
                         [](const testing::TestParamInfo<ArchiveCall>& info) {
                           return std::string(info.param.name);
                         });

// The icon check must tell the two icons apart: boxes of the driver's own,
// watched like the launcher's.
struct OwnBox {
  const char* name;
  UINT style;
  DialogIcon icon;
};

const OwnBox kOwnBoxes[] = {
    {"information", MB_OK | MB_ICONINFORMATION, DialogIcon::kInformation},
    {"stop", MB_OK | MB_ICONSTOP, DialogIcon::kStop},
    // Any other icon must be told from both.
    {"warning", MB_OK | MB_ICONWARNING, DialogIcon::kUnrecognised},
};

void PrintTo(const OwnBox& box, std::ostream* out) { *out << box.name; }

class WindowWatcherOnOwnBox : public testing::TestWithParam<OwnBox> {};

TEST_P(WindowWatcherOnOwnBox, ReadsAndAnswersIt) {
  constexpr char kText[] = "watched text";
  constexpr char kCaption[] = "watched caption";
  const OwnBox& own = GetParam();
  int answer = 0;
  {
    WindowWatcher watcher(GetCurrentProcessId());
    std::thread box([&] { answer = MessageBoxA(nullptr, kText, kCaption, own.style); });
    box.join();
    const std::vector<SeenWindow> windows = watcher.Finish();
    const SeenWindow* dialog = nullptr;
    for (const auto& window : windows) {
      if (window.is_dialog && window.ever_visible) dialog = &window;
    }
    ASSERT_NE(dialog, nullptr) << "the box was not seen";
    EXPECT_EQ(dialog->text, kText);
    EXPECT_EQ(dialog->caption, kCaption);
    EXPECT_EQ(dialog->icon, own.icon) << dialog->icon_detail;
  }
  EXPECT_EQ(answer, IDOK);
}

INSTANTIATE_TEST_SUITE_P(Icons, WindowWatcherOnOwnBox, testing::ValuesIn(kOwnBoxes),
                         [](const testing::TestParamInfo<OwnBox>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
