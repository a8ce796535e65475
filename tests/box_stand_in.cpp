// A launcher's stand-in for the checks of tools/try.sh: it shows one
// message box with the caption and text that its environment names, as the
// launcher shows the prerequisite box, and ends with the exit code named
// there. It starts nothing, so only its exit code tells it from a launcher
// that did what it does for a missing product.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

constexpr char kCaptionVariable[] = "TQUILLPAK_STAND_IN_CAPTION";
constexpr char kTextVariable[] = "TQUILLPAK_STAND_IN_TEXT";
constexpr char kExitCodeVariable[] = "TQUILLPAK_STAND_IN_EXIT_CODE";

enum ExitCode : int { kNotSet = 2 };

// The variable's value, empty when it is not set.
std::string Variable(const char* name) {
  const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
  if (size == 0) return {};
  std::string value(size, '\0');
  const DWORD length = GetEnvironmentVariableA(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const std::string caption = Variable(kCaptionVariable);
  const std::string text = Variable(kTextVariable);
  const std::string exit_code = Variable(kExitCodeVariable);
  if (caption.empty() || text.empty() || exit_code.empty()) return kNotSet;
  MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION);
  return std::atoi(exit_code.c_str());
}
