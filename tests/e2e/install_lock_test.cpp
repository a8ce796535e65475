// The install lock: one install at a time on the machine, and whatever else
// holds the lock's name can only keep the launcher from installing.
#include <gtest/gtest.h>

#include "scenario.h"

namespace e2e {
namespace {

// Why the launcher cannot take the lock: Windows' and Wine's texts for
// ERROR_INVALID_HANDLE, which CreateMutexW gives for a name that another
// type of object holds, and for ERROR_ACCESS_DENIED.
const Reason kAnotherObjectType{"The handle is invalid.", "Invalid handle."};
const Reason kAccessDenied{"Access is denied.", "Access denied."};

// How the launcher is started again while one runs, or what holds the
// lock's name before it starts.
const Scenario kRows[] = {
    // One install at a time: a second launcher started meanwhile, by a
    // double click or a deployment tool that retries, does nothing.
    {.name = "started_twice", .archive_run_ms = kLongArchiveMsText, .started_twice = true},
    // The lock comes before the installed version is read: while the first
    // launcher's box asks for the product, the second is told that it runs.
    {.name = "started_twice_while_the_first_asks_for_the_product",
     .installed = Installed::kNoKey,
     .outcome = Outcome::kInstallFirstBox,
     .started_twice = true},
    // A launcher ended halfway (a power cut, a deployment tool's time-out)
    // leaves the lock abandoned; the next one installs.
    {.name = "abandoned_by_a_launcher_that_ended", .lock_name = LockName::kAbandoned},
    // Anyone may take the name first, and can only keep the launcher from
    // installing. Held by a program other than a launcher: the same denial.
    {.name = "held_by_another_program",
     .outcome = Outcome::kAlreadyRunningBox,
     .plant_setup = true,
     .lock_name = LockName::kHeld},
    // Taken as another kind of object, or with a DACL that shuts the
    // launcher out: no launcher holds it, and the stop box says why.
    {.name = "name_taken_by_an_event",
     .outcome = Outcome::kLockFailedBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .lock_name = LockName::kEvent,
     .lock_failure = &kAnotherObjectType},
    {.name = "name_taken_by_a_mutex_that_denies_the_launcher",
     .outcome = Outcome::kLockFailedBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .lock_name = LockName::kDenied,
     .lock_failure = &kAccessDenied},
    {.name = "unattended_name_taken_by_an_event",
     .outcome = Outcome::kLockFailedBox,
     .plant_setup = true,
     .unattended = true,
     .lock_name = LockName::kEvent,
     .lock_failure = &kAnotherObjectType},
};

class InstallLock : public testing::TestWithParam<Scenario> {};

TEST_P(InstallLock, Behaves) { RunScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scenarios, InstallLock, testing::ValuesIn(kRows), RowName);

}  // namespace
}  // namespace e2e
