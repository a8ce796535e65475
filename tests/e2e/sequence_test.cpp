// The install itself: the archive, then the setup program it leaves, each
// waited for; and what the launcher says when either fails or is missing.
#include <gtest/gtest.h>

#include "scenario.h"

namespace e2e {
namespace {

// How the archive and the setup program behave, and what the launcher shows.
const Scenario kRows[] = {
    {.name = "archive_missing",
     .archive = Archive::kMissing,
     .outcome = Outcome::kNothingRuns,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .cannot_start = &kArchiveNotFound},
    // An archive that fails and leaves nothing is named, with its exit code;
    // one that ends with 0 and leaves nothing, the setup program not found.
    {.name = "archive_leaves_nothing",
     .archive = Archive::kLeavesNothing,
     .outcome = Outcome::kArchiveFailedBox,
     .box_caption = kLauncherTitle,
     .archive_failed_text = kArchiveFailedText},
    {.name = "archive_succeeds_but_leaves_nothing",
     .archive = Archive::kLeavesNothing,
     .outcome = Outcome::kArchiveOnly,
     .box_caption = kLauncherTitle,
     .fault_variable = kArchiveExitCodeVariable,
     .fault_value = "0",
     .cannot_start = &kSetupNotFound},
    // The archive was built with another password than the launcher's.
    {.name = "archive_refuses_the_password",
     .outcome = Outcome::kArchiveFailedBox,
     .box_caption = kLauncherTitle,
     .fault_variable = kArchiveOtherPasswordVariable,
     .fault_value = "1",
     .archive_failed_text = kPasswordRefusedText},
    {.name = "arguments_ignored", .arguments = "/S -oD:\\x --help"},
    {.name = "nsis_payload", .archive = Archive::kNsis, .outcome = Outcome::kNsisSequence},
    // Faults a user's machine throws at the launcher.
    {.name = "archive_fails_after_extracting",
     .fault_variable = kArchiveExitCodeVariable,
     .fault_value = "7"},
    {.name = "setup_runs_long",
     .fault_variable = kSetupRunMsVariable,
     .fault_value = kLongSetupMsText,
     .measure_idle_wait = true},
    // No program: the launcher says so, opens the folder in no other
    // program, and the removal leaves it alone.
    {.name = "setup_is_a_folder",
     .outcome = Outcome::kSetupIsFolder,
     .box_caption = kLauncherTitle,
     .fault_variable = kArchiveFolderVariable,
     .fault_value = "1",
     .cannot_start = &kSetupIsAFolder},
    {.name = "archive_runs_long", .archive_run_ms = kLongArchiveMsText},
    {.name = "setup_broadcasts_a_setting_change",
     .fault_variable = kSetupBroadcastVariable,
     .fault_value = "1"},
    {.name = "setup_is_not_a_program",
     .outcome = Outcome::kSetupNotAProgram,
     .box_caption = kLauncherTitle,
     .fault_variable = kArchiveNotProgramVariable,
     .fault_value = "1",
     .cannot_start = &kSetupNotAProgram},
    // A plain, writable setup, which any recycle bin would take.
    {.name = "setup_deleted_for_good", .deleted_for_good = true},
};

class Sequence : public testing::TestWithParam<Scenario> {};

TEST_P(Sequence, Behaves) { RunScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scenarios, Sequence, testing::ValuesIn(kRows), RowName);

}  // namespace
}  // namespace e2e
