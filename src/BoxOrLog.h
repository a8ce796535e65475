// Whether anyone can see the launcher's boxes, and where a box goes when no
// one can. In a window station that no user sees, such as a service's or a
// deployment tool's, and in session 0, whose window station no user has seen
// since Windows Vista, a box would wait for ever for an answer and hold the
// unattended install up with it: its text goes to the Application event log
// instead. The entry installs it as the application's box handler
// (TApplication::Boxes), so that every box of the launcher, and the flag that
// keeps the shell's own boxes away, follows its one answer.
#pragma once

#include <windows.h>

#include "Forms.h"
#include "SysUtils.h"

class TBoxOrLog : public TBoxHandler {
 public:
  // The texts of boxes that no one can see are written to the event log under
  // the source `eventSource`; null: the application's title. Asks nothing of
  // Windows, so that it can exist before the program's entry runs.
  explicit constexpr TBoxOrLog(const char* eventSource = nullptr) : FEventSource(eventSource) {}

  // False in a window station that is not visible and in session 0. Asked of
  // Windows once; where Windows cannot tell, the answer is true, unless
  // user32 cannot be had at all.
  bool CanShowBoxes() override;
  // A message box with `text`, `caption` and the MB_ flags `flags`, owned by
  // `owner`, when CanShowBoxes(). Else, and when the box cannot be shown, the
  // text goes to the Application event log, as the event type
  // BoxEventType(flags). Returns the button chosen, IDOK when no box was
  // shown. Never raises: what can be neither shown nor logged is dropped.
  int ShowMessageBox(HWND owner, const String& text, const String& caption,
                     UINT flags) noexcept override;

 private:
  enum class TAnswer { kNotAsked, kShown, kNotShown };
  void LogBox(const String& text, UINT flags) noexcept;

  const char* FEventSource;
  TAnswer FAnswer = TAnswer::kNotAsked;
};

// The event type under which the text of a box with the MB_ flags `flags`
// is logged, after its icon alone: EVENTLOG_ERROR_TYPE for a stop icon,
// EVENTLOG_WARNING_TYPE for a warning icon, EVENTLOG_INFORMATION_TYPE for
// any other icon and for none.
WORD BoxEventType(UINT flags);
