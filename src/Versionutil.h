// Comparison of dotted version texts.
#pragma once

#include "SysUtils.h"

// Which of two versions such as "5.0.388" is newer, seen from the first:
// -1 older, 0 equal, 1 newer. Components compare as numbers made of their
// decimal digits alone ("v5" is 5, "388b2" is 3882); when all compared
// components are equal, the text with more components is newer, even if the
// extra one is zero or empty.
//
// Never rejects a text: an empty first text gives -1 (so that a missing
// installation is older than anything), else an empty second text gives 1,
// and a compared component that yields no 32-bit number (no digit at all, or
// above 2147483647) gives 1, whichever text it belongs to; so does running
// out of memory while the components are compared. Running out of memory
// while the texts are split raises std::bad_alloc.
int CompareVersions(const String& first, const String& second);
