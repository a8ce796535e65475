// The children's folders and environment: where the launcher lies, what
// lies beside it, and what the user set; none of it reaches what runs
// elevated.
#include <gtest/gtest.h>

#include <vector>

#include "scenario.h"

namespace e2e {
namespace {

// What loads code into .NET, Node and Java programs, and a name of the
// user's own.
const std::vector<UserVariable> kCodeLoaders = {
    {"COR_ENABLE_PROFILING", "1", Seen::kNothing},
    {"COR_PROFILER", "{6A1D3F0C-2B7E-4C5A-9D8F-0E1B2C3D4E5F}", Seen::kNothing},
    {"COR_PROFILER_PATH", "<user>\\profiler.dll", Seen::kNothing},
    {"CORECLR_ENABLE_PROFILING", "1", Seen::kNothing},
    {"CORECLR_PROFILER", "{6A1D3F0C-2B7E-4C5A-9D8F-0E1B2C3D4E5F}", Seen::kNothing},
    {"CORECLR_PROFILER_PATH", "<user>\\profiler.dll", Seen::kNothing},
    {"DOTNET_STARTUP_HOOKS", "<user>\\hook.dll", Seen::kNothing},
    {"NODE_OPTIONS", "--require <user>\\hook.js", Seen::kNothing},
    {"JAVA_TOOL_OPTIONS", "-javaagent:<user>\\agent.jar", Seen::kNothing},
    {"TQP_MADE_UP_BY_THE_USER", "1", Seen::kNothing},
};
const std::vector<UserVariable> kSystemFoldersElsewhere = {
    {"windir", "<user>", Seen::kWindowsFolder},
    {"ComSpec", "<user>\\cmd.exe", Seen::kSystemInterpreter},
};
const std::vector<UserVariable> kUsersFolderFirst = {
    {"PATH", "<user>;<was>", Seen::kNoUsersFolder},
    {"PSModulePath", "<user>;<was>", Seen::kNoUsersFolder},
};
// Who the user is, pointed into the user's own folder and at a server and a
// share of the user's choosing, as a program of the user's can write them
// into the user's hive (HKCU\Volatile Environment).
const std::vector<UserVariable> kIdentityElsewhere = {
    {"USERPROFILE", "<user>", Seen::kTokens},
    {"APPDATA", "<user>\\Roaming", Seen::kTokens},
    {"LOCALAPPDATA", "<user>\\Local", Seen::kTokens},
    {"LOGONSERVER", "\\\\TQP-USERS-SERVER", Seen::kNothing},
    {"HOMESHARE", "\\\\TQP-USERS-SERVER\\home", Seen::kNothing},
};
const UserVariables kCodeLoadersSet{SetIn::kLauncherEnvironment, kCodeLoaders};
const UserVariables kUsersFolderFirstSet{SetIn::kLauncherEnvironment, kUsersFolderFirst};
const UserVariables kSystemFoldersElsewhereSet{SetIn::kLauncherEnvironment,
                                               kSystemFoldersElsewhere};
const UserVariables kIdentityElsewhereSet{SetIn::kLauncherEnvironment, kIdentityElsewhere};
// All of them at once: in the launcher's environment, and where a user's
// program would write them.
const UserVariables kAllSet{
    SetIn::kLauncherEnvironment, [] {
      std::vector<UserVariable> all = kCodeLoaders;
      all.insert(all.end(), kSystemFoldersElsewhere.begin(), kSystemFoldersElsewhere.end());
      all.insert(all.end(), kUsersFolderFirst.begin(), kUsersFolderFirst.end());
      return all;
    }()};
const UserVariables kThroughUserHive{SetIn::kUserHive, kAllSet.variables};

// Where the launcher lies, what was planted beside it, and what the user set.
const Scenario kRows[] = {
    {.name = "from_drive_root", .place = Place::kDriveRoot},
    {.name = "dlls_planted_beside_it", .plant_dlls = true},
    // Greek and Cyrillic: no ANSI code page holds both.
    {.name = "folder_outside_the_ansi_code_page",
     .folder_name = L"\u0395\u03bd\u03b7\u03bc\u03ad\u03c1\u03c9\u03c3\u03b7 "
                    L"\u041e\u0431\u043d\u043e\u0432\u043b\u0435\u043d\u0438\u0435"},
    // What the user set reaches neither child: the machine's environment
    // and who the user is, as the token tells it, do.
    {.name = "user_sets_code_loaders", .user_variables = &kCodeLoadersSet},
    {.name = "user_puts_a_folder_first_in_path", .user_variables = &kUsersFolderFirstSet},
    {.name = "user_points_windir_and_comspec_elsewhere",
     .user_variables = &kSystemFoldersElsewhereSet},
    {.name = "user_sets_variables_in_the_registry", .user_variables = &kThroughUserHive},
    {.name = "user_points_who_they_are_elsewhere", .user_variables = &kIdentityElsewhereSet},
    {.name = "user_sets_variables_for_the_nsis_payload",
     .archive = Archive::kNsis,
     .outcome = Outcome::kNsisSequence,
     .user_variables = &kAllSet},
};

class ChildrensEnvironment : public testing::TestWithParam<Scenario> {};

TEST_P(ChildrensEnvironment, Behaves) { RunScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scenarios, ChildrensEnvironment, testing::ValuesIn(kRows), RowName);

}  // namespace
}  // namespace e2e
