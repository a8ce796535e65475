// The checks (checks.h): for each outcome a checker, and the checks that
// every row makes of its run besides.
#include "checks.h"

#include <windows.h>
#include <lmcons.h>
#include <shlobj.h>
#include <userenv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArchivePassword.h"
#include "demo_log.h"
#include "driver.h"
#include "e2e_paths.h"
#include "event_log.h"
#include "record.h"
#include "recycle_bin.h"
#include "stage.h"
#include "win_util.h"
#include "window_watch.h"

namespace e2e {
namespace {

namespace demo_log = support::demo_log;

constexpr double kTicksPerMs = 10000.0;

std::string ArchiveSwitches(const std::string& folder, const std::string& password) {
  return "-o" + folder + " -p" + password + " -y";
}

std::uint64_t Ticks(const Record& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? 0 : std::stoull(found->second);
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

// What the launcher's box says of its home in `windows_dir` that it will
// not use, for the reason that `sentence` gives.
std::string HomeRefusedText(const std::string& windows_dir, const char* sentence) {
  return Format(sentence, {JoinPath(windows_dir, kHomeFolderName)});
}

std::string CannotStartText(const CannotStart& box) {
  return Format(box.sentence, {box.file, UnderWine() ? box.wine_reason : box.windows_reason});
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

// Takes out the folder that the setup worked in where a process it left
// running (its current folder there, or a file of it held open) kept the
// folder from going, once that process, released when the launcher ended,
// has let it go; and a folder that the launcher kept for what the setup
// recorded to move at restart. Only ever a folder of the launcher's in its
// home: the path comes from what a child recorded.
void RemoveLeftovers(const std::string& windows_dir, const std::vector<Record>& setups) {
  if (setups.empty()) return;
  const auto worked_in = setups.front().find(key::kCurrentDir);
  if (worked_in == setups.front().end()) return;
  const std::string folder = worked_in->second;
  if (!SamePath(ParentFolder(folder), JoinPath(windows_dir, kHomeFolderName)) ||
      !IsCopyFolderName(FileNameOf(folder))) {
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

// Every box the launcher may show of its own; a box with other text came
// from the system.
bool IsLaunchersOwnBox(const SeenWindow& window) {
  if (!window.is_dialog) return false;
  for (const char* sentence : kOwnSentences) {
    if (window.text.rfind(LeadOf(sentence), 0) == 0) return true;
  }
  return false;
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

// Everything in `before` and `after` but `except` must be the same.
void ExpectUnchangedBut(std::map<std::string, std::string> before,
                        std::map<std::string, std::string> after, const std::string& except,
                        const std::string& folder) {
  before.erase(Lower(except));
  after.erase(Lower(except));
  // The launcher makes its home there, and in it the folder it runs the
  // children in, which it removes again; that the folder went is checked
  // apart.
  before.erase(Lower(kHomeFolderName));
  after.erase(Lower(kHomeFolderName));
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

}  // namespace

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
  // What the run recorded for removal when Windows next starts, and every
  // record it made for then, moves too.
  std::vector<std::string> pending;
  std::vector<PendingRecord> pending_records;
};

namespace {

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
// the launcher's home, which the copy and the folder left again; both
// children in that folder, with it as TEMP and TMP, none of the user's
// folders anywhere.
void CheckRanProtected(const Observed& o, const Record& archive, const Record& setup) {
  const std::string copy = Value(archive, key::kModule);
  const std::string folder = ParentFolder(copy);
  EXPECT_TRUE(SamePath(ParentFolder(folder), JoinPath(o.windows_dir, kHomeFolderName)))
      << "the archive ran from " << copy;
  EXPECT_TRUE(IsCopyFolderName(FileNameOf(folder))) << folder;
  EXPECT_TRUE(SamePath(FileNameOf(copy), kArchiveFileName)) << copy;
  EXPECT_EQ(Value(archive, key::kFingerprint), o.archive_fingerprint)
      << "the archive that ran is not a copy of " << o.archive;
  // But where the setup recorded a move out of it for the restart.
  if (o.scenario.outcome != Outcome::kMovedAtRestart) {
    EXPECT_FALSE(PathExists(folder)) << folder << " was left behind";
  }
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
  EXPECT_TRUE(SamePath(ParentFolder(ParentFolder(copy)), JoinPath(o.windows_dir, kHomeFolderName)))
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
  CheckLaunchersBox(o, kPrerequisiteMissingText, DialogIcon::kInformation);
}

void CheckRegistryErrorBox(const Observed& o) {
  CheckLaunchersBox(o, Format(kFailedToGetDataText, {kVersionValueName}), DialogIcon::kStop);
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
  if (UnderWine()) {
    // The lock's file lies in a home that the row made, and Wine names the
    // Unix user as its owner: the launcher refuses the home first.
    CheckRefused(o, HomeRefusedText(o.windows_dir, kHomeOwnerText));
    return;
  }
  CheckRefused(o, Format(kLockFailedText, {o.scenario.lock_failure->windows}));
}

// A home that someone else could change: the box says why (under Wine, for
// its owner, which Wine makes up), and nothing is started or removed.
void CheckHomeRefusedBox(const Observed& o) {
  ASSERT_NE(o.scenario.home_refusal, nullptr) << "the row names no reason";
  CheckRefused(
      o, HomeRefusedText(o.windows_dir, UnderWine() ? kHomeOwnerText : o.scenario.home_refusal));
}

void CheckTooLargeBox(const Observed& o) { CheckRefused(o, kTooLargeText); }

// The archive ran once, failed and left nothing: the box says so, with its
// exit code, and never the password; no setup was run, nothing was left.
void CheckArchiveFailedBox(const Observed& o) {
  ASSERT_NE(o.scenario.archive_failed_text, nullptr) << "the row names no box";
  ASSERT_EQ(o.archives.size(), 1u) << "archive runs";
  const std::string exit_code = Value(o.archives.front(), key::kExitCode);
  EXPECT_NE(exit_code, "0");
  // The exit code that the archive recorded, where the sentence names one.
  const std::string text = Format(o.scenario.archive_failed_text, {exit_code});
  ExpectLaunchersBox(o, text, DialogIcon::kStop);
  EXPECT_EQ(text.find(kArchivePassword), std::string::npos);
  EXPECT_TRUE(o.setups.empty()) << "a setup was run";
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

// The setup wrote a new copy of a file into its TEMP and recorded its move
// onto the file in use, for when Windows next starts: once the launcher has
// ended, the copy is still there, the setup's record still stands, and the
// folder's removal is recorded after it, so that Windows moves the copy
// before it removes the folder.
void CheckMovedAtRestart(const Observed& o) {
  CheckWholeSequence(o);
  if (testing::Test::HasFatalFailure()) return;
  const Record& s = o.setups.front();
  const std::string replacement = Value(s, key::kMoveRecorded);
  ASSERT_FALSE(replacement.empty()) << "the setup could not record its move";
  const std::string folder = Value(s, key::kTemp);
  EXPECT_TRUE(SamePath(ParentFolder(replacement), folder)) << replacement;
  EXPECT_TRUE(FileExists(replacement)) << replacement << ", which Windows is to move, is gone";
  ASSERT_GE(o.pending_records.size(), 2u) << "the move and the folder's removal";
  const PendingRecord& move = o.pending_records.front();
  EXPECT_TRUE(SamePath(move.source, replacement)) << "first recorded: " << move.source;
  EXPECT_FALSE(move.target.empty()) << "the setup's move became a removal";
  const PendingRecord& last = o.pending_records.back();
  EXPECT_TRUE(SamePath(last.source, folder)) << "last recorded: " << last.source;
  EXPECT_TRUE(last.target.empty()) << "the folder is recorded to be moved";
  for (const PendingRecord& record : o.pending_records) {
    if (!record.target.empty()) {
      EXPECT_TRUE(SamePath(record.source, replacement)) << "another move: " << record.source;
    }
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

// A second launcher, started while the first one held the install (its
// archive ran, or its box was open), showed that the first one runs (which
// it can only tell while the first holds the install), started nothing (the
// first run's checks count what ran) and ended with 0.
void CheckSecondLauncher(const Observed& o, const ProgramRun& second) {
  const std::string seen = DescribeAll(second.windows);
  ASSERT_FALSE(second.timed_out) << "the second launcher did not end; its windows:" << seen;
  EXPECT_EQ(second.exit_code, 0u);
  // Under Wine the second launcher finds the home that the first one made
  // owned by the Unix user, as Wine makes every owner up, and refuses it
  // before it comes to the lock: a stop box, and still nothing started.
  const bool home_refused = UnderWine();
  const std::string text =
      home_refused ? HomeRefusedText(o.windows_dir, kHomeOwnerText) : kAlreadyRunningText;
  if (o.scenario.unattended) {
    // The first one logs nothing of its own in a whole install.
    CheckLogged(o, text, home_refused ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE);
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
  EXPECT_EQ(box.text, text);
  EXPECT_EQ(box.caption, home_refused ? kLauncherTitle : kPrerequisiteCaption);
  EXPECT_EQ(box.icon, home_refused ? DialogIcon::kStop : DialogIcon::kInformation)
      << box.icon_detail;
}

// What each outcome checks, whether the launcher shows a box of its own in
// it, and what it needs made before the launcher starts: one row for each
// Outcome, in its order.
constexpr OutcomeRule kOutcomeRules[] = {
    {.outcome = Outcome::kWholeSequence, .check = CheckWholeSequence},
    {.outcome = Outcome::kInstallFirstBox, .check = CheckInstallFirstBox, .shows_box = true},
    {.outcome = Outcome::kRegistryErrorBox, .check = CheckRegistryErrorBox, .shows_box = true},
    {.outcome = Outcome::kNothingRuns, .check = CheckNothingRuns, .shows_box = true},
    {.outcome = Outcome::kArchiveOnly, .check = CheckArchiveOnly, .shows_box = true},
    {.outcome = Outcome::kSetupHeld,
     .check = CheckSetupHeld,
     .fixture = OutcomeFixture::kSetupHolds},
    {.outcome = Outcome::kSetupReadOnly, .check = CheckSetupReadOnly},
    {.outcome = Outcome::kSetupIsFolder,
     .check = CheckSetupIsFolder,
     .shows_box = true,
     .fixture = OutcomeFixture::kFolderWindowsClosed},
    {.outcome = Outcome::kNsisSequence,
     .check = CheckNsisSequence,
     .fixture = OutcomeFixture::kNsisLog},
    {.outcome = Outcome::kSetupNotAProgram, .check = CheckSetupNotAProgram, .shows_box = true},
    {.outcome = Outcome::kNotSignedBox, .check = CheckNotSignedBox, .shows_box = true},
    {.outcome = Outcome::kSignedWithoutPin, .check = CheckSignedWithoutPin, .shows_box = true},
    {.outcome = Outcome::kEarlierSetupHeld, .check = CheckEarlierSetupHeld, .shows_box = true},
    {.outcome = Outcome::kNotTheArchiveBox, .check = CheckNotTheArchiveBox, .shows_box = true},
    {.outcome = Outcome::kArchiveFailedBox, .check = CheckArchiveFailedBox, .shows_box = true},
    {.outcome = Outcome::kLeftForRestart,
     .check = CheckLeftForRestart,
     .fixture = OutcomeFixture::kSetupHolds},
    {.outcome = Outcome::kAlreadyRunningBox, .check = CheckAlreadyRunningBox, .shows_box = true},
    {.outcome = Outcome::kLockFailedBox, .check = CheckLockFailedBox, .shows_box = true},
    {.outcome = Outcome::kTooLargeBox, .check = CheckTooLargeBox, .shows_box = true},
    {.outcome = Outcome::kKeptForHelper,
     .check = CheckKeptForHelper,
     .fixture = OutcomeFixture::kHelperOutlives},
    {.outcome = Outcome::kHomeRefusedBox, .check = CheckHomeRefusedBox, .shows_box = true},
    {.outcome = Outcome::kMovedAtRestart, .check = CheckMovedAtRestart},
};

// The table is read by an outcome's number.
constexpr bool InOutcomeOrder() {
  for (std::size_t i = 0; i < std::size(kOutcomeRules); ++i) {
    if (static_cast<std::size_t>(kOutcomeRules[i].outcome) != i) return false;
  }
  return true;
}
static_assert(InOutcomeOrder(), "kOutcomeRules holds one row for each Outcome, in its order");

// What the row's run left behind, read once the launcher has ended.
Observed Observe(const Stage& stage, const Runs& runs) {
  std::vector<const SeenWindow*> visible;
  for (const auto& window : runs.first.windows) {
    if (window.ever_visible) visible.push_back(&window);
  }
  const std::string& records = stage.folders.records.path();
  return {.scenario = stage.row,
          .run = runs.first,
          .visible = visible,
          .seen = DescribeAll(runs.first.windows),
          .archives = Records(records, kArchiveRecordPrefix),
          .setups = Records(records, kSetupRecordPrefix),
          .helpers = Records(records, kHelperRecordPrefix),
          .windows_dir = stage.windows_dir,
          .work_dir = stage.folders.work.path(),
          .app_dir = stage.folders.app_dir,
          .user_temp = TempDirectory(),
          .archive = stage.files.archive,
          .archive_fingerprint = FileFingerprint(stage.files.archive_source),
          .setup_target = stage.files.setup_target,
          .nsis_log = stage.stand_ins.nsis_log,
          .windows_before = stage.windows_before,
          .windows_after = Listing(stage.windows_dir),
          .closed_folder_windows =
              stage.folder_windows ? stage.folder_windows->Finish() : std::vector<std::string>(),
          .recycled_before = stage.files.recycled_before,
          .events = stage.event_log ? stage.event_log->Events() : std::vector<LoggedEvent>(),
          .pending = stage.pending.Added(),
          .pending_records = stage.pending.AddedRecords()};
}

}  // namespace

const OutcomeRule& RuleFor(Outcome outcome) {
  const auto at = static_cast<std::size_t>(outcome);
  if (at >= std::size(kOutcomeRules)) {
    throw std::invalid_argument("no rule for outcome " + std::to_string(at));
  }
  return kOutcomeRules[at];
}

void CheckRuns(const Stage& stage, const Runs& runs) {
  const Scenario& scenario = stage.row;
  const Observed observed = Observe(stage, runs);
  ASSERT_FALSE(runs.first.timed_out) << "the launcher did not end within " << kLauncherTimeLimitMs
                                     << " ms; its windows:" << observed.seen;
  EXPECT_EQ(runs.first.exit_code, 0u);
  if (stage.copy_folders) {
    const std::vector<std::string> made = stage.copy_folders->Finish();
    if (scenario.copy_folder == CopyFolder::kNeverMade) {
      EXPECT_TRUE(made.empty()) << "the archive was copied into the launcher's home, in "
                                << testing::PrintToString(made);
    } else {
      EXPECT_FALSE(made.empty()) << "no folder seen made for the copy: the watch shows nothing";
    }
  }
  for (const auto& decoy : stage.files.decoys) {
    EXPECT_NE(GetFileAttributesW(decoy.c_str()), INVALID_FILE_ATTRIBUTES)
        << Narrow(decoy) << " was deleted";
  }
  const OutcomeRule& rule = RuleFor(scenario.outcome);
  if (scenario.unattended && !rule.shows_box && !scenario.started_twice) {
    // Nothing the launcher does here would show a box of its own, and the
    // shell was told to show none of its own either.
    EXPECT_TRUE(observed.events.empty()) << "the events logged:" << Describe(observed.events);
  }
  if (scenario.plant_dlls) {
    ExpectNoPlantedDllLoaded(stage.folders.records.path(), stage.files.launcher,
                             JoinPath(stage.folders.test.path(), "recorder-check.dll"));
  }

  rule.check(observed);
  if (scenario.user_variables != nullptr && !testing::Test::HasFatalFailure()) {
    const std::vector<Record> children =
        scenario.archive == Archive::kNsis
            ? std::vector<Record>{NsisSetupRecord(observed.nsis_log, observed.setup_target)}
            : std::vector<Record>{observed.archives.front(), observed.setups.front()};
    CheckUserVariables(observed, children);
  }
  if (scenario.check_children && !testing::Test::HasFatalFailure()) {
    ASSERT_FALSE(observed.archives.empty() || observed.setups.empty())
        << "a child recorded nothing";
    scenario.check_children({observed.archives.front(), observed.setups.front()});
  }
  if (scenario.started_twice) {
    ASSERT_TRUE(runs.second_failure.empty()) << "the second launcher: " << runs.second_failure;
    CheckSecondLauncher(observed, runs.second);
  }
  if (scenario.earlier_setup == Earlier::kReadOnly && !observed.archives.empty()) {
    // It wrote its own setup: the earlier one was no longer in its way.
    EXPECT_EQ(Value(observed.archives.front(), key::kExitCode), "0");
  }
  RemoveLeftovers(stage.windows_dir, observed.setups);
  EXPECT_TRUE(
      EntriesMatching(JoinPath(stage.windows_dir, kHomeFolderName), kCopyFolderPattern).empty())
      << "a folder of the launcher's stayed in its home";
}

}  // namespace e2e
