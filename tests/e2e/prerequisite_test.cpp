// The prerequisite: which installed version lets the launcher go on, where
// it reads it, and the boxes of a version missing, too old or unreadable.
#include <gtest/gtest.h>

#include "scenario.h"

namespace e2e {
namespace {

// What the machine holds of the product, and under what name the launcher runs.
const Scenario kRows[] = {
    {.name = "installed_5_0_388", .other_view_version = kOneBelowRequired},
    {.name = "newer_5_1", .version = "5.1", .other_view_version = kOneBelowRequired},
    {.name = "component_without_digits_5_x_388",
     .version = "5.x.388",
     .other_view_version = kOneBelowRequired},
    {.name = "older_5_0_387",
     .version = kOneBelowRequired,
     .other_view_version = kRequiredVersion,
     .outcome = Outcome::kInstallFirstBox},
    {.name = "key_without_value",
     .installed = Installed::kKeyWithoutValue,
     .other_view_version = kRequiredVersion,
     .outcome = Outcome::kInstallFirstBox},
    {.name = "no_key",
     .installed = Installed::kNoKey,
     .other_view_version = kRequiredVersion,
     .outcome = Outcome::kInstallFirstBox},
    // The error box's caption is the application's title: the launcher's
    // file name up to its first dot, in lower case after the first letter.
    {.name = "version_is_eight_byte_dword",
     .installed = Installed::kEightByteDword,
     .other_view_version = kRequiredVersion,
     .launcher_name = "TQuillPak.Two.exe",
     .outcome = Outcome::kRegistryErrorBox,
     .box_caption = "Tquillpak"},
    {.name = "newer_version_megabytes_long",
     .installed = Installed::kLongVersion,
     .other_view_version = kOneBelowRequired},
};

class Prerequisite : public testing::TestWithParam<Scenario> {};

TEST_P(Prerequisite, Behaves) { RunScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scenarios, Prerequisite, testing::ValuesIn(kRows), RowName);

}  // namespace
}  // namespace e2e
