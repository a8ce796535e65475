// Platform seam: off Windows, texts are single-byte.
#include "SysUtils.h"

bool IsLeadByte(unsigned char) { return false; }
