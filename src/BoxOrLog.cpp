#include "BoxOrLog.h"

#include <exception>

#include "SystemLibraries.h"
#include "WinHandles.h"

namespace {

// Events carry their text alone: the launcher registers no message file.
constexpr WORD kEventCategory = 0;
constexpr DWORD kBoxEventId = 0;

// Where Windows runs its services, and, since Windows Vista, nothing that a
// user sees.
constexpr DWORD kServicesSession = 0;

// Whether this process runs in the services' session. Its window station may
// still call itself visible: a program started as SYSTEM on its WinSta0.
// False where Windows cannot tell.
bool InServicesSession() {
  try {
    DWORD session = 0;
    return Kernel32::ProcessIdToSessionId(GetCurrentProcessId(), &session) &&
           session == kServicesSession;
  } catch (const Exception&) {
    return false;
  }
}

bool WindowStationVisible() {
  const HWINSTA station = User32::GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!station ||
      !User32::GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof(flags), &needed)) {
    return true;  // Windows cannot tell: as every program before it asked
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

// An event source, deregistered when its owner goes. Deregistering raises
// nothing: the DLL that registered it is loaded by then.
struct TEventSourceTraits {
  using Type = HANDLE;
  static Type Empty() { return nullptr; }
  static bool Valid(Type source) { return source != nullptr; }
  static void Close(Type source) noexcept {
    try {
      Advapi32::DeregisterEventSource(source);
    } catch (const Exception&) {
      // Gone with the process.
    }
  }
};
using TEventSource = TUniqueResource<TEventSourceTraits>;

}  // namespace

bool TBoxOrLog::CanShowBoxes() {
  if (FAnswer == TAnswer::kNotAsked) {
    try {
      FAnswer =
          WindowStationVisible() && !InServicesSession() ? TAnswer::kShown : TAnswer::kNotShown;
    } catch (const Exception&) {
      FAnswer = TAnswer::kNotShown;  // without user32 there is no box to show
    }
  }
  return FAnswer == TAnswer::kShown;
}

int TBoxOrLog::ShowMessageBox(HWND owner, const String& text, const String& caption,
                              UINT flags) noexcept {
  if (CanShowBoxes()) {
    try {
      return User32::MessageBoxA(owner, text.c_str(), caption.c_str(), flags);
    } catch (const Exception&) {
      // The box cannot be had; the event log may still take its text.
    }
  }
  LogBox(text, flags);
  return IDOK;
}

void TBoxOrLog::LogBox(const String& text, UINT flags) noexcept {
  try {
    const String source = FEventSource ? String(FEventSource) : Application->Title();
    const TEventSource log(Advapi32::RegisterEventSourceA(nullptr, source.c_str()));
    if (!log) return;
    const char* strings[] = {text.c_str()};
    Advapi32::ReportEventA(log.get(), BoxEventType(flags), kEventCategory, kBoxEventId, nullptr, 1,
                           0, strings, nullptr);
  } catch (const std::exception&) {
    // Neither a box nor the log: nowhere left to say it.
  }
}

WORD BoxEventType(UINT flags) {
  switch (flags & MB_ICONMASK) {
    case MB_ICONSTOP:
      return EVENTLOG_ERROR_TYPE;
    case MB_ICONWARNING:
      return EVENTLOG_WARNING_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}
