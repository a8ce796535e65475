// Trust and pins: which archive a signed or pinned launcher starts, and the
// refusals, also when the launcher's own file is swapped while it runs.
#include <gtest/gtest.h>

#include "scenario.h"

namespace e2e {
namespace {

// The launcher (signed, pinned, or as built), the archive beside it, and what
// becomes of the launcher's file once it has started.
const Scenario kRows[] = {
    // A signed launcher built without a pin trusts nothing, its own
    // publisher's archive included: whom it would trust could only be read
    // from its file, which can be swapped while it runs. It copies nothing.
    {.name = "signed_without_pin_refuses_its_publishers_archive",
     .signed_launcher = true,
     .archive = Archive::kByPublisher,
     .outcome = Outcome::kSignedWithoutPin,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .copy_folder = CopyFolder::kNeverMade},
    {.name = "signed_without_pin_refuses_another_publishers_archive",
     .signed_launcher = true,
     .archive = Archive::kByOther,
     .outcome = Outcome::kSignedWithoutPin,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .copy_folder = CopyFolder::kNeverMade},
    {.name = "signed_without_pin_refuses_an_archive_changed_after_signing",
     .signed_launcher = true,
     .archive = Archive::kChangedAfterSigning,
     .outcome = Outcome::kSignedWithoutPin,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .copy_folder = CopyFolder::kNeverMade},
    // Its file swapped for a copy signed by another certificate, with that
    // certificate's archive beside it.
    {.name = "signed_without_pin_refuses_after_its_file_was_swapped",
     .signed_launcher = true,
     .archive = Archive::kPinnedByOther,
     .outcome = Outcome::kSignedWithoutPin,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .swap = Swap::kReplacedByOther,
     .copy_folder = CopyFolder::kNeverMade},
    {.name = "publisher_pin_runs_its_publishers_nsis_payload",
     .archive = Archive::kNsisByPublisher,
     .outcome = Outcome::kNsisSequence,
     .pinned_launcher = "publisher"},
    {.name = "publisher_pin_refuses_an_unsigned_archive",
     .outcome = Outcome::kNotSignedBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "publisher"},
    // The change is one that running the archive does not notice.
    {.name = "changed_archive_beside_an_unsigned_launcher",
     .archive = Archive::kChangedAfterSigning},
    // A pinned launcher never reads its own file: gone from its path while
    // the launcher runs, it changes nothing.
    {.name = "publisher_pin_runs_its_archive_after_its_file_was_renamed_away",
     .archive = Archive::kPinned,
     .pinned_launcher = "publisher",
     .swap = Swap::kRenamedAway},
    // Launchers pinned at build time to the publisher's certificate, to the
    // archive they ship with, or to both. An archive of another size than the
    // pinned one is refused before anything of it is copied; one of that size
    // is copied, and refused by its bytes.
    {.name = "pinned_pair_runs_its_archive",
     .archive = Archive::kPinned,
     .pinned_launcher = "both"},
    {.name = "pinned_pair_refuses_an_older_archive_of_its_publisher",
     .archive = Archive::kPinnedOlder,
     .outcome = Outcome::kNotTheArchiveBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "both",
     .copy_folder = CopyFolder::kNeverMade},
    {.name = "pinned_pair_refuses_an_archive_of_another_certificate",
     .archive = Archive::kPinnedByOther,
     .outcome = Outcome::kNotTheArchiveBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "both"},
    {.name = "pinned_pair_refuses_an_archive_changed_after_signing",
     .archive = Archive::kPinnedChanged,
     .outcome = Outcome::kNotTheArchiveBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "both",
     .copy_folder = CopyFolder::kMade},
    // The publisher pin alone decides by the signature: an older archive of
    // the same publisher would pass it, another signer or a change does not.
    {.name = "publisher_pin_runs_its_publishers_archive",
     .archive = Archive::kPinned,
     .pinned_launcher = "publisher"},
    {.name = "publisher_pin_refuses_an_archive_of_another_certificate",
     .archive = Archive::kPinnedByOther,
     .outcome = Outcome::kNotSignedBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "publisher"},
    {.name = "publisher_pin_refuses_an_archive_changed_after_signing",
     .archive = Archive::kPinnedChanged,
     .outcome = Outcome::kNotSignedBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "publisher"},
    // Its file swapped for a copy signed by another certificate, with that
    // certificate's archive beside it: the pin, not the file, names the
    // publisher.
    {.name = "publisher_pin_refuses_after_its_file_was_swapped",
     .archive = Archive::kPinnedByOther,
     .outcome = Outcome::kNotSignedBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "publisher",
     .swap = Swap::kReplacedByOther},
    // Whatever the pins, no copy may leave the drive without room for
    // Windows to run; a sparse file costs its owner nothing.
    {.name = "archive_beyond_the_drives_room",
     .archive = Archive::kBeyondTheDrivesRoom,
     .outcome = Outcome::kTooLargeBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .copy_folder = CopyFolder::kNeverMade},
    // The archive pin alone, on an unsigned launcher: exactly those bytes.
    {.name = "archive_pin_runs_its_archive",
     .archive = Archive::kPinned,
     .pinned_launcher = "archive"},
    {.name = "archive_pin_refuses_another_archive",
     .outcome = Outcome::kNotTheArchiveBox,
     .box_caption = kLauncherTitle,
     .plant_setup = true,
     .pinned_launcher = "archive",
     .copy_folder = CopyFolder::kNeverMade},
};

class TrustAndPins : public testing::TestWithParam<Scenario> {};

TEST_P(TrustAndPins, Behaves) { RunScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scenarios, TrustAndPins, testing::ValuesIn(kRows), RowName);

}  // namespace
}  // namespace e2e
