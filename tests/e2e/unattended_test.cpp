// Unattended runs: in a window station that no user sees, as under a
// deployment service, every box goes to the event log instead.
#include <gtest/gtest.h>

#include <ostream>

#include "scenario.h"

namespace e2e {
namespace {

// The scenario, run where no one can see a box.
struct UnattendedRow {
  const char* name = nullptr;
  Installed installed = Installed::kVersion;
  // The launcher signed by the publisher, not as built.
  bool signed_launcher = false;
  Archive archive = Archive::kExtracts;
  Outcome outcome = Outcome::kWholeSequence;
  // A setup program already in the Windows directory, that must stay unrun.
  bool plant_setup = false;
  // How long the archive runs, when not its usual half second.
  const char* archive_run_ms = nullptr;
  // The launcher's own box for a program it could not start, in the
  // outcomes that show one.
  const CannotStart* cannot_start = nullptr;
  // A launcher pinned at build time, by its folder under tests/pinned
  // ("both", "publisher", "archive"), in place of the one built to ship.
  const char* pinned_launcher = nullptr;
  // A second launcher is started while the first one's archive runs.
  bool started_twice = false;
};

Scenario Settings(const UnattendedRow& row) {
  return {.name = row.name,
          .installed = row.installed,
          .signed_launcher = row.signed_launcher,
          .archive = row.archive,
          .outcome = row.outcome,
          .plant_setup = row.plant_setup,
          .archive_run_ms = row.archive_run_ms,
          .unattended = true,
          .cannot_start = row.cannot_start,
          .pinned_launcher = row.pinned_launcher,
          .started_twice = row.started_twice};
}

const UnattendedRow kRows[] = {
    // Where no one can see a box, as under a deployment service; a box shown
    // there would wait for ever and fail the row by its time limit.
    {.name = "unattended_install"},
    {.name = "unattended_product_missing",
     .installed = Installed::kNoKey,
     .outcome = Outcome::kInstallFirstBox},
    {.name = "unattended_registry_error",
     .installed = Installed::kEightByteDword,
     .outcome = Outcome::kRegistryErrorBox},
    {.name = "unattended_archive_missing",
     .archive = Archive::kMissing,
     .outcome = Outcome::kNothingRuns,
     .plant_setup = true,
     .cannot_start = &kArchiveNotFound},
    {.name = "unattended_archive_refused",
     .outcome = Outcome::kNotSignedBox,
     .plant_setup = true,
     .pinned_launcher = "publisher"},
    {.name = "unattended_archive_too_large",
     .archive = Archive::kBeyondTheDrivesRoom,
     .outcome = Outcome::kTooLargeBox,
     .plant_setup = true},
    {.name = "unattended_signed_without_pin",
     .signed_launcher = true,
     .archive = Archive::kByPublisher,
     .outcome = Outcome::kSignedWithoutPin,
     .plant_setup = true},
    {.name = "unattended_started_twice",
     .archive_run_ms = kLongArchiveMsText,
     .started_twice = true},
};

void PrintTo(const UnattendedRow& row, std::ostream* out) { *out << row.name; }

class Unattended : public testing::TestWithParam<UnattendedRow> {};

TEST_P(Unattended, Behaves) { RunScenario(Settings(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Scenarios, Unattended, testing::ValuesIn(kRows), RowName<UnattendedRow>);

}  // namespace
}  // namespace e2e
