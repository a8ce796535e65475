// The install lock: one install at a time on the machine.
#include <gtest/gtest.h>

#include <ostream>

#include "scenario.h"

namespace e2e {
namespace {

// How the launcher is started again while one runs.
struct InstallLockRow {
  const char* name = nullptr;
  // How long the archive runs, when not its usual half second.
  const char* archive_run_ms = nullptr;
  // A second launcher is started while the first one's archive runs.
  bool started_twice = false;
};

Scenario Settings(const InstallLockRow& row) {
  return {
      .name = row.name, .archive_run_ms = row.archive_run_ms, .started_twice = row.started_twice};
}

const InstallLockRow kRows[] = {
    // One install at a time: a second launcher started meanwhile, by a
    // double click or a deployment tool that retries, does nothing.
    {.name = "started_twice", .archive_run_ms = kLongArchiveMsText, .started_twice = true},
};

void PrintTo(const InstallLockRow& row, std::ostream* out) { *out << row.name; }

class InstallLock : public testing::TestWithParam<InstallLockRow> {};

TEST_P(InstallLock, Behaves) { RunScenario(Settings(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Scenarios, InstallLock, testing::ValuesIn(kRows), RowName<InstallLockRow>);

}  // namespace
}  // namespace e2e
