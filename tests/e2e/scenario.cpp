// The runner of the scenarios (scenario.h). Runs the built launcher under
// real conditions, a row in three steps: arrange the machine as the row
// says (stage.h), run the launcher (and a second one beside it where the row
// asks), and check what came of it (checks.h).
#include "scenario.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "process_runner.h"
#include "record.h"
#include "stage.h"
#include "win_util.h"
#include "window_watch.h"

namespace e2e {
namespace {

// The programs that the launcher starts.
constexpr const char* kChildFileNames[] = {kArchiveFileName, kSetupFileName};

// How often the row looks whether the first launcher's archive has started,
// or its box is shown.
constexpr DWORD kSecondLauncherPollMs = 50;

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

// The second launcher, started once the first one's archive has; or, where
// the first asks for the product, once its box is shown, which stays open
// until the second has ended.
class SecondLauncher {
 public:
  explicit SecondLauncher(const Stage& stage)
      : first_asks_(!stage.row.unattended && stage.row.outcome == Outcome::kInstallFirstBox) {
    if (first_asks_) {
      answers_held_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
      if (!answers_held_) {
        throw std::runtime_error("no event to hold the box: " + LastErrorText());
      }
    }
    thread_ = std::thread([this, &stage] { Run(stage); });
  }
  SecondLauncher(const SecondLauncher&) = delete;
  SecondLauncher& operator=(const SecondLauncher&) = delete;
  ~SecondLauncher() { Join(); }

  // While not signalled, the first launcher's box stays open; nullptr where
  // the first one does not ask.
  HANDLE AnswersHeld() const { return answers_held_.get(); }

  // Once the first has ended: the second's run, or why it could not be run.
  void Finish(Runs& runs) {
    Join();
    runs.second = run_;
    runs.second_failure = failure_;
  }

 private:
  void Run(const Stage& stage) {
    try {
      const ULONGLONG deadline = GetTickCount64() + kLauncherTimeLimitMs;
      while (first_asks_ ? !BoxShown(kPrerequisiteMissingText)
                         : Records(stage.folders.records.path(), kArchiveRecordPrefix).empty()) {
        if (GetTickCount64() > deadline) {
          throw std::runtime_error(first_asks_ ? "the first launcher showed no box"
                                               : "the archive never started");
        }
        Sleep(kSecondLauncherPollMs);
      }
      run_ = RunProgram(stage.files.launcher_w, {.current_dir = stage.folders.work.path(),
                                                 .time_limit_ms = kLauncherTimeLimitMs,
                                                 .desktop = stage.Desktop()});
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
    if (answers_held_) SetEvent(answers_held_.get());
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  const bool first_asks_;
  UniqueHandle answers_held_;
  ProgramRun run_;
  std::string failure_;
  std::thread thread_;
};

// The run: the launcher started as the row says, and a second one beside it
// where the row starts two.
Runs RunLaunchers(const Stage& stage) {
  std::optional<SecondLauncher> second;
  if (stage.row.started_twice) second.emplace(stage);
  RunOptions options = stage.LauncherOptions();
  if (second) options.hold_answers = second->AnswersHeld();
  Runs runs{.first = RunProgram(stage.files.launcher_w, options)};
  if (second) second->Finish(runs);
  return runs;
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
      if (window.text == Format(kCannotStartText, {file, reason})) return &window;
    }
  }
  return nullptr;
}

// Runs the row; when `may_run_again` and Wine ended a start of the launcher's
// before it was done, stops before any check and tells so.
bool RunRow(const Scenario& row, bool may_run_again) {
  const Stage stage(row);
  const Runs runs = RunLaunchers(stage);
  const SeenWindow* lost =
      may_run_again ? WineEndedAStartOfTheLaunchers(runs.first.windows) : nullptr;
  if (lost != nullptr) {
    std::cout << kStartedAgain << "the row, as Wine ended a program of the launcher's before it "
              << "had started (the launcher's box: \"" << lost->text << "\")\n";
    return false;
  }
  CheckRuns(stage, runs);
  return true;
}

}  // namespace

void RunScenario(const Scenario& scenario) {
  if (!RunRow(scenario, true)) RunRow(scenario, false);
}

std::string RowName(const testing::TestParamInfo<Scenario>& info) { return info.param.name; }

void PrintTo(const Scenario& row, std::ostream* out) { *out << row.name; }

}  // namespace e2e
