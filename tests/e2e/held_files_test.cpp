// Held and locked files: an archive held open, a setup program that stays
// held or read-only, an earlier one in the way, and what the setup leaves
// held or running behind it.
#include <gtest/gtest.h>

#include <ostream>

#include "scenario.h"

namespace e2e {
namespace {

// Which file is held, or read-only, and what the launcher makes of it.
struct HeldFilesRow {
  const char* name = nullptr;
  Outcome outcome = Outcome::kWholeSequence;
  const char* box_caption = kInstallFirstCaption;  // for the two box outcomes
  // A setup program already in the Windows directory, that must stay unrun.
  bool plant_setup = false;
  // A fault for the stand-ins (one of the variables in record.h).
  const char* fault_variable = nullptr;
  const char* fault_value = nullptr;
  // The boxes that the system may show on the launcher's behalf in this row;
  // any other box fails it.
  const SystemBoxes* system_boxes = nullptr;
  // The launcher's own box for a program it could not start, in the
  // outcomes that show one.
  const CannotStart* cannot_start = nullptr;
  // Someone holds the archive open for writing while the launcher runs.
  bool archive_held_for_writing = false;
  // What becomes of the setup planted in the Windows directory (plant_setup):
  // held open by this process, sharing reading alone, or made read-only.
  Earlier earlier_setup = Earlier::kAsPlanted;
};

Scenario Settings(const HeldFilesRow& row) {
  return {.name = row.name,
          .outcome = row.outcome,
          .box_caption = row.box_caption,
          .plant_setup = row.plant_setup,
          .fault_variable = row.fault_variable,
          .fault_value = row.fault_value,
          .system_boxes = row.system_boxes,
          .cannot_start = row.cannot_start,
          .archive_held_for_writing = row.archive_held_for_writing,
          .earlier_setup = row.earlier_setup};
}

const HeldFilesRow kRows[] = {
    {.name = "archive_held_for_writing",
     .outcome = Outcome::kNothingRuns,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .cannot_start = &kArchiveHeldForWriting,
     .archive_held_for_writing = true},
    {.name = "setup_held_open",
     .outcome = Outcome::kSetupHeld,
     .system_boxes = &kCannotDeleteSetup},
    {.name = "setup_read_only",
     .outcome = Outcome::kSetupReadOnly,
     .fault_variable = kArchiveReadOnlyVariable,
     .fault_value = "1",
     .system_boxes = &kCannotDeleteSetup},
    // The setup leaves a file in its TEMP that a process it left behind
    // holds open.
    {.name = "setup_leaves_a_held_file",
     .outcome = Outcome::kLeftForRestart,
     .fault_variable = kSetupHoldTempFileVariable,
     .fault_value = "1"},
    // The setup leaves a helper running that holds nothing in its folder,
    // and writes to its TEMP once the launcher has ended.
    {.name = "setup_leaves_a_helper_running",
     .outcome = Outcome::kKeptForHelper,
     .fault_variable = kSetupOutlivingHelperVariable,
     .fault_value = "1"},
    // Only the setup program that this archive unpacked runs: an earlier one
    // goes first, read-only or not, or nothing starts.
    {.name = "earlier_setup_held_open",
     .outcome = Outcome::kEarlierSetupHeld,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .cannot_start = &kEarlierSetupHeld,
     .earlier_setup = Earlier::kHeldOpen},
    {.name = "earlier_setup_read_only", .plant_setup = true, .earlier_setup = Earlier::kReadOnly},
};

void PrintTo(const HeldFilesRow& row, std::ostream* out) { *out << row.name; }

class HeldFiles : public testing::TestWithParam<HeldFilesRow> {};

TEST_P(HeldFiles, Behaves) { RunScenario(Settings(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Scenarios, HeldFiles, testing::ValuesIn(kRows), RowName<HeldFilesRow>);

}  // namespace
}  // namespace e2e
