// Windows' own words for why something failed: the text of a Windows error
// as the system gives it, on one line, for a sentence of Messages.h to
// carry.
#pragma once

#include <windows.h>

#include "SysUtils.h"

// Windows' own text for the Windows error `error`, on one line, its inserts
// ("%1") left as they are; where Windows has no text for it, its number, as
// in "Windows error 1234".
String WindowsReason(DWORD error);

// As WindowsReason, about the file named `fileName`: a "%1" in Windows'
// text stands for that file's name, as in "VarnSetup.exe is not a valid
// Win32 application."
String WindowsReasonAbout(DWORD error, const String& fileName);
