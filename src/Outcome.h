// What a step of the launcher came to: the one result that each unit of the
// launcher's own code hands up to the install sequence, which alone words it
// for the user (Messages.h) and shows it, or logs it where no one sees
// boxes. Exceptions stay where the framework raises them, and for a system
// DLL that cannot be had.
#pragma once

#include <windows.h>

// The verdict of a step that judges nothing.
enum class TNoVerdict { kNone };

template <class Verdict = TNoVerdict>
struct [[nodiscard]] TOutcome {
  // ERROR_SUCCESS, or the Windows error that stopped the step.
  DWORD Error = ERROR_SUCCESS;
  // What the step judged against, where it judges something; Verdict{}
  // (each verdict's kNone) when it refused nothing.
  Verdict Refusal = Verdict{};

  bool Ok() const { return Error == ERROR_SUCCESS && Refusal == Verdict{}; }
};

// A step that stopped at the Windows error `error`.
inline TOutcome<> Failed(DWORD error) { return {error}; }
