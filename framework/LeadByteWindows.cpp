// Platform seam: the ANSI code page decides which bytes start a double-byte
// character.
#include <windows.h>

#include "SysUtils.h"

bool IsLeadByte(unsigned char c) { return IsDBCSLeadByte(c) != FALSE; }
