// The launcher's home and the install lock in it: one install at a time on
// the machine; a home that others could change is refused; and nothing that
// holds the lock's old name in the Global\ namespace, which anyone may take
// first, keeps the launcher from installing.
#include <gtest/gtest.h>

#include "scenario.h"

namespace e2e {
namespace {

// Why the launcher cannot take the lock: Windows' and Wine's texts for
// ERROR_ACCESS_DENIED, which opening a folder as the lock's file gives.
const Reason kAccessDenied{"Access is denied.", "Access denied."};

// How the launcher is started again while one runs, what stands in its
// home, or what holds the lock's old name before it starts.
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
    // What held the lock's old name, a mutex in the Global\ namespace, holds
    // nothing now, whoever took it and as whatever object: the update runs.
    {.name = "abandoned_by_a_launcher_that_ended", .lock_name = LockName::kAbandoned},
    {.name = "held_by_another_program", .plant_setup = true, .lock_name = LockName::kHeld},
    {.name = "name_taken_by_an_event", .plant_setup = true, .lock_name = LockName::kEvent},
    {.name = "name_taken_by_a_mutex_that_denies_the_launcher",
     .plant_setup = true,
     .lock_name = LockName::kDenied},
    {.name = "unattended_name_taken_by_an_event",
     .plant_setup = true,
     .unattended = true,
     .lock_name = LockName::kEvent},
    // The lock's file cannot be opened (a folder, which only an
    // administrator could have made, in its place): the stop box says why.
    {.name = "lock_file_cannot_be_opened",
     .outcome = Outcome::kLockFailedBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .lock_failure = &kAccessDenied,
     .home = HomeState::kLockBlocked},
    {.name = "unattended_lock_file_cannot_be_opened",
     .outcome = Outcome::kLockFailedBox,
     .plant_setup = true,
     .unattended = true,
     .lock_failure = &kAccessDenied,
     .home = HomeState::kLockBlocked},
    // A home that others than the administrators may change is no place to
    // run anything from: the stop box says so, and nothing starts.
    {.name = "home_open_to_everyone",
     .outcome = Outcome::kHomeRefusedBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .home = HomeState::kOpenToEveryone,
     .home_refusal = kHomeOthersMayWriteText},
};

class InstallLock : public testing::TestWithParam<Scenario> {};

TEST_P(InstallLock, Behaves) { RunScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scenarios, InstallLock, testing::ValuesIn(kRows), RowName);

}  // namespace
}  // namespace e2e
