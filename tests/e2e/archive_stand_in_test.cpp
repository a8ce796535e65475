// The archive stand-in must refuse what the real archive refuses, or a
// launcher passing wrong switches would still see its setup run.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ArchivePassword.h"
#include "driver.h"
#include "e2e_paths.h"
#include "process_runner.h"
#include "record.h"
#include "win_util.h"

namespace e2e {
namespace {

constexpr DWORD kFixtureTimeLimitMs = 20000;

struct ArchiveCall {
  const char* name;
  const char* switches_after_folder;  // appended to "-o<folder>"; <pw> is the password
  bool leave_nothing;
  bool extracts;
};

// Blanks are not collapsed: "doubled_blank" splits into four parts, the second one empty, where
// three are required; "no_password" has its three and fails only at the password comparison.
const ArchiveCall kArchiveCalls[] = {
    {"right_switches", " -p<pw> -y", false, true},
    {"wrong_password", " -p<pw>x -y", false, false},
    {"no_password", " -p -y", false, false},
    {"missing_yes", " -p<pw>", false, false},
    {"extra_switch", " -p<pw> -y -z", false, false},
    {"doubled_blank", "  -p<pw> -y", false, false},
    {"told_to_leave_nothing", " -p<pw> -y", true, false},
};

void PrintTo(const ArchiveCall& call, std::ostream* out) { *out << call.name; }

class ArchiveStandIn : public testing::TestWithParam<ArchiveCall> {};

TEST_P(ArchiveStandIn, ExtractsOnlyWithExactSwitches) {
  const ArchiveCall& call = GetParam();
  const ScopedFolder folder(NewTestFolderPath());
  const ScopedFolder out(JoinPath(folder.path(), "out"));
  const ScopedEnvironmentVariable record_dir(kRecordDirVariable, folder.path().c_str());
  const ScopedEnvironmentVariable leave_nothing(kArchiveLeavesNothingVariable,
                                                call.leave_nothing ? "1" : nullptr);
  // Nothing is quoted, so a blank in the folder's path would add a part and get even the right
  // switches refused.
  std::string switches = "-o" + out.path() + call.switches_after_folder;
  const std::string placeholder = "<pw>";
  const auto at = switches.find(placeholder);
  if (at != std::string::npos) switches.replace(at, placeholder.size(), kArchivePassword);

  const ProgramRun run = RunProgram(
      ToWindowsPath(kArchiveFixturePath),
      {.arguments = switches, .current_dir = folder.path(), .time_limit_ms = kFixtureTimeLimitMs});
  ASSERT_FALSE(run.timed_out);
  const std::string written = JoinPath(out.path(), kSetupFileName);
  if (call.extracts) {
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_TRUE(SameBytes(written, ToWindowsPath(kSetupFixturePath)))
        << written << " is not the setup stand-in";
  } else {
    EXPECT_NE(run.exit_code, 0u);
    // The run's record goes to the parent folder, so even a refused run must leave this one empty.
    EXPECT_TRUE(EntriesMatching(out.path(), "*").empty()) << "something was written";
  }
  const std::vector<Record> records = Records(folder.path(), kArchiveRecordPrefix);
  ASSERT_EQ(records.size(), 1u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, password included, on
  // a failure.
  EXPECT_TRUE(Value(records.front(), key::kTail) == switches)
      << Masked(Value(records.front(), key::kTail));
  EXPECT_EQ(Value(records.front(), key::kShowWindow), std::to_string(kLauncherShowWindow));
}

INSTANTIATE_TEST_SUITE_P(Calls, ArchiveStandIn, testing::ValuesIn(kArchiveCalls),
                         [](const testing::TestParamInfo<ArchiveCall>& info) {
                           // GoogleTest needs these names unique and made of letters, digits and
                           // underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
