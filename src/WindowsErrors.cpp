#include "WindowsErrors.h"

namespace {

constexpr char kWindowsError[] = "Windows error ";
// Where Windows' text for an error names what it is about.
constexpr char kInsert[] = "%1";
// Windows' longest error texts run to a few hundred characters.
constexpr DWORD kErrorTextSize = 1024;

void ReplaceAll(String& text, const String& what, const String& with) {
  for (size_t at = text.find(what); at != String::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

String WindowsReason(DWORD error) {
  char buffer[kErrorTextSize];
  // One line, whatever breaks Windows' text has; its inserts are not filled
  // in, since what each stands for is not known here.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, error, 0, buffer, kErrorTextSize, nullptr);
  String reason = length != 0 ? Trim(String(buffer, length)) : String();
  if (reason.empty()) reason = kWindowsError + IntToStr(static_cast<int>(error));
  return reason;
}

String WindowsReasonAbout(DWORD error, const String& fileName) {
  String reason = WindowsReason(error);
  ReplaceAll(reason, kInsert, fileName);
  return reason;
}
