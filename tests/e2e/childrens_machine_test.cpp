// What the 32-bit launcher's children see of the machine: Windows gives a
// child the row of its own bitness when a 32-bit parent starts it the plain
// way, and the launcher, which builds its children's environment itself,
// must give each child that same row. Each row runs one bitness of child
// twice: from a 32-bit parent, then from the launcher.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_paths.h"
#include "process_runner.h"
#include "record.h"
#include "scenario.h"
#include "win_util.h"

namespace e2e {
namespace {

// What a program reads of the machine's architecture and of its Program
// Files folders.
constexpr const char* kMachineVariables[] = {
    "PROCESSOR_ARCHITECTURE", "PROCESSOR_ARCHITEW6432", "ProgramFiles",
    "CommonProgramFiles",     "ProgramW6432",           "CommonProgramW6432",
};
constexpr char kUnset[] = "<unset>";
// The parent and its child both run emulated under Wine.
constexpr DWORD kParentTimeLimitMs = 60000;

// The launcher's archive, whose setup is of the same bitness: the 32-bit
// tree's stand-in, or this one's.
const Scenario kRows[] = {
    {.name = "thirty_two_bit_children", .archive = Archive::kThirtyTwoBit},
    {.name = "sixty_four_bit_children", .archive = Archive::kExtracts},
};

std::string Seen(const Record& record, const char* variable) {
  std::string value;
  return RecordedVariable(record, variable, value) ? value : std::string(kUnset);
}

class ChildrensMachine : public testing::TestWithParam<Scenario> {};

TEST_P(ChildrensMachine, IsWhatA32BitParentGives) {
  const Scenario& row = GetParam();
  const bool thirty_two_bit = row.archive == Archive::kThirtyTwoBit;
  const std::string tree = EnvironmentVariable(kTreeVariable);
  ASSERT_FALSE(tree.empty()) << kTreeVariable
                             << " names no 32-bit tree; run the test through ctest";
  const std::string setup = thirty_two_bit ? ToWindowsPath(tree + "/" + kSetupFixtureInTree)
                                           : ToWindowsPath(kSetupFixturePath);
  const std::string parent = ToWindowsPath(tree + "/" + kParentFixtureInTree);

  const ScopedFolder folder(NewTestFolderPath());
  const ScopedFolder records(JoinPath(folder.path(), "records"));
  std::vector<Record> plain;
  {
    const ScopedEnvironmentVariable record_dir(kRecordDirVariable, records.path().c_str());
    const ProgramRun run = RunProgram(
        parent,
        {.arguments = setup, .current_dir = folder.path(), .time_limit_ms = kParentTimeLimitMs});
    ASSERT_FALSE(run.timed_out) << "the 32-bit parent did not end";
    if (run.exit_code == static_cast<DWORD>(kParentNotUnderWow64)) {
      GTEST_SKIP() << "32-bit programs run without WOW64 here: no 64-bit Windows, whose row a "
                      "child of the launcher could miss";
    }
    ASSERT_EQ(run.exit_code, 0u) << "the 32-bit parent could not start " << setup;
    plain = Records(records.path(), kSetupRecordPrefix);
    ASSERT_EQ(plain.size(), 1u) << "runs of " << setup << " from the 32-bit parent";
    // A record without the environment would pass every comparison below.
    ASSERT_NE(Seen(plain.front(), kMachineVariables[0]), kUnset)
        << setup << " recorded no environment";
  }

  Scenario scenario = row;
  scenario.check_children = [&plain](const std::vector<Record>& children) {
    for (const Record& child : children) {
      for (const char* variable : kMachineVariables) {
        EXPECT_EQ(Seen(child, variable), Seen(plain.front(), variable))
            << Value(child, key::kModule) << " started by the launcher: " << variable;
      }
    }
  };
  RunScenario(scenario);
}

INSTANTIATE_TEST_SUITE_P(Machine, ChildrensMachine, testing::ValuesIn(kRows), RowName);

}  // namespace
}  // namespace e2e
