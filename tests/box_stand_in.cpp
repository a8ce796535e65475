// A launcher's stand-in for the checks of tools/try.sh: it shows one
// message box with the caption and text that its environment names, as the
// launcher shows the prerequisite box, and ends with the exit code named
// there. It starts nothing, so only its exit code tells it from a launcher
// that did what it does for a missing product.
#include <windows.h>

#include <string>

#include "win_util.h"

namespace {

constexpr char kCaptionVariable[] = "TQUILLPAK_STAND_IN_CAPTION";
constexpr char kTextVariable[] = "TQUILLPAK_STAND_IN_TEXT";
constexpr char kExitCodeVariable[] = "TQUILLPAK_STAND_IN_EXIT_CODE";

enum ExitCode : unsigned long { kNotSet = 2 };

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const std::string caption = support::EnvironmentVariable(kCaptionVariable);
  const std::string text = support::EnvironmentVariable(kTextVariable);
  if (caption.empty() || text.empty()) return kNotSet;
  MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION);
  return static_cast<int>(support::NumberFromEnvironment(kExitCodeVariable, kNotSet));
}
