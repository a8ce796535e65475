// Unattended runs: in a window station that no user sees, as under a
// deployment service, every box goes to the event log instead.
#include <gtest/gtest.h>

#include "scenario.h"

namespace e2e {
namespace {

// The scenarios, run where no one can see a box.
const Scenario kRows[] = {
    // Where no one can see a box, as under a deployment service; a box shown
    // there would wait for ever and fail the row by its time limit.
    {.name = "unattended_install", .unattended = true},
    {.name = "unattended_product_missing",
     .installed = Installed::kNoKey,
     .outcome = Outcome::kInstallFirstBox,
     .unattended = true},
    {.name = "unattended_registry_error",
     .installed = Installed::kEightByteDword,
     .outcome = Outcome::kRegistryErrorBox,
     .unattended = true},
    {.name = "unattended_archive_missing",
     .archive = Archive::kMissing,
     .outcome = Outcome::kNothingRuns,
     .plant_setup = true,
     .unattended = true,
     .cannot_start = &kArchiveNotFound},
    {.name = "unattended_archive_refused",
     .outcome = Outcome::kNotSignedBox,
     .plant_setup = true,
     .unattended = true,
     .pinned_launcher = "publisher"},
    {.name = "unattended_archive_too_large",
     .archive = Archive::kBeyondTheDrivesRoom,
     .outcome = Outcome::kTooLargeBox,
     .plant_setup = true,
     .unattended = true},
    {.name = "unattended_signed_without_pin",
     .signed_launcher = true,
     .archive = Archive::kByPublisher,
     .outcome = Outcome::kSignedWithoutPin,
     .plant_setup = true,
     .unattended = true},
    {.name = "unattended_started_twice",
     .archive_run_ms = kLongArchiveMsText,
     .unattended = true,
     .started_twice = true},
};

class Unattended : public testing::TestWithParam<Scenario> {};

TEST_P(Unattended, Behaves) { RunScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scenarios, Unattended, testing::ValuesIn(kRows), RowName);

}  // namespace
}  // namespace e2e
