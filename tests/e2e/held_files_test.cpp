// Held and locked files: an archive held open, a setup program that stays
// held or read-only, an earlier one in the way, and what the setup leaves
// held or running behind it.
#include <gtest/gtest.h>

#include <vector>

#include "record.h"

#include "scenario.h"

namespace e2e {
namespace {

// Which file is held, or read-only, and what the launcher makes of it.
const Scenario kRows[] = {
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
    // The setup replaces a file in use as updates of resident programs do:
    // the new copy in its TEMP, its move recorded for the restart.
    {.name = "setup_records_a_move_for_restart",
     .outcome = Outcome::kMovedAtRestart,
     .fault_variable = kSetupMoveAtRestartVariable,
     .fault_value = "1"},
    // The setup starts a program that asks to leave the launcher's job, as
    // setups start their services' helpers: the start works.
    {.name = "setup_starts_a_program_outside_the_job",
     .fault_variable = kSetupBreakAwayVariable,
     .fault_value = "1",
     .check_children =
         [](const std::vector<Record>& children) {
           EXPECT_EQ(Value(children.back(), key::kBrokeAway), kStarted)
               << "the start outside the job failed with this error";
         }},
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

class HeldFiles : public testing::TestWithParam<Scenario> {};

TEST_P(HeldFiles, Behaves) { RunScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scenarios, HeldFiles, testing::ValuesIn(kRows), RowName);

}  // namespace
}  // namespace e2e
