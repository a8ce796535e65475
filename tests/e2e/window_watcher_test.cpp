// The icon check must tell the two icons apart: boxes of the driver's own,
// watched like the launcher's.
#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "window_watch.h"

namespace e2e {
namespace {

using support::DialogIcon;
using support::SeenWindow;
using support::WindowWatcher;

// One message box that the test shows itself: the style passed to MessageBoxA and the icon that
// the watcher must then report.
struct OwnBox {
  const char* name;
  UINT style;
  DialogIcon icon;
};

const OwnBox kOwnBoxes[] = {
    {"information", MB_OK | MB_ICONINFORMATION, DialogIcon::kInformation},
    {"stop", MB_OK | MB_ICONSTOP, DialogIcon::kStop},
    // Any other icon must be told from both.
    {"warning", MB_OK | MB_ICONWARNING, DialogIcon::kUnrecognised},
};

// GoogleTest finds this by argument-dependent lookup and names the row in its messages instead of
// dumping its bytes.
void PrintTo(const OwnBox& box, std::ostream* out) { *out << box.name; }

class WindowWatcherOnOwnBox : public testing::TestWithParam<OwnBox> {};

TEST_P(WindowWatcherOnOwnBox, ReadsAndAnswersIt) {
  constexpr char kText[] = "watched text";
  constexpr char kCaption[] = "watched caption";
  const OwnBox& own = GetParam();
  int answer = 0;
  {
    // Made before the box's thread starts, and given this process's own id, since the box belongs
    // to the test program.
    WindowWatcher watcher(GetCurrentProcessId());
    // MessageBoxA blocks until the box is closed, so join returns only after that, with answer
    // already written.
    std::thread box([&] { answer = MessageBoxA(nullptr, kText, kCaption, own.style); });
    box.join();
    const std::vector<SeenWindow> windows = watcher.Finish();
    const SeenWindow* dialog = nullptr;
    // The last visible dialog wins; the pointer leads into windows, which must outlive the checks
    // below.
    for (const auto& window : windows) {
      if (window.is_dialog && window.ever_visible) dialog = &window;
    }
    ASSERT_NE(dialog, nullptr) << "the box was not seen";
    EXPECT_EQ(dialog->text, kText);
    EXPECT_EQ(dialog->caption, kCaption);
    EXPECT_EQ(dialog->icon, own.icon) << dialog->icon_detail;
  }
  // MessageBoxA returns 0 when it fails, which is also the starting value, so neither passes for
  // IDOK.
  EXPECT_EQ(answer, IDOK);
}

INSTANTIATE_TEST_SUITE_P(Icons, WindowWatcherOnOwnBox, testing::ValuesIn(kOwnBoxes),
                         [](const testing::TestParamInfo<OwnBox>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
