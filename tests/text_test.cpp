// The run-time text routines and the string list, at their boundaries.
#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <new>
#include <type_traits>

#include "Classes.h"
#include "SysUtils.h"

namespace {

// Positions count from one and 0 means absent: "388" starts at offset 4 of "5.0.388", so the
// answer is 5. An empty sub counts as absent even in an empty text, where std::string::find would
// report a match at offset 0.
TEST(Pos, FindsFirstOccurrenceCountedFromOne) {
  static constexpr struct {
    const char* sub;
    const char* s;
    int expected;
  } kCases[] = {
      {".", "5.0.388", 2}, {"388", "5.0.388", 5},
      {"x", "5.0.388", 0}, {"", "5.0", 0},
      {".", "", 0},        {"", "", 0},
      {"ab", "a", 0},      {"A", "a", 0},
      {"..", "a...b", 2},  {"5.0.388", "5.0.388", 1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Pos(c.sub, c.s), c.expected) << "Pos(\"" << c.sub << "\", \"" << c.s << "\")";
  }
}

// The explicit lengths matter: built from the bare literals, both Strings would end at the NUL,
// leaving an empty sub and "a", for which Pos gives 0.
TEST(Pos, MatchesBytesBeyondNul) { EXPECT_EQ(Pos(String("\0b", 2), String("a\0b", 3)), 2); }

// Bytes 0 to 32 go, compared as unsigned values. With a signed char, 0xa0 would be -96, fall below
// the blank and be cut off wrongly.
TEST(Trim, RemovesControlBytesAndBlanksOnlyAtTheEnds) {
  static const struct {
    String in;
    String expected;
  } kCases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\x01x\x1f", "x"},
      {String("\0a\0", 3), "a"},
      {"\xa0x\xff", "\xa0x\xff"},  // bytes 128..255 are not blanks
      {"\x7fx\x7f", "\x7fx\x7f"},  // nor is DEL
      {"\x80 x \x80", "\x80 x \x80"},
      {"   ", ""},
      {"", ""},
      {"!a!", "!a!"},  // 33 is the first byte kept
  };
  for (const auto& c : kCases) EXPECT_EQ(Trim(c.in), c.expected) << "Trim(\"" << c.in << "\")";
}

// Out-of-range arguments are clamped, not refused: index 5 with count 100 stops at the end with
// "ef", index 7 lies just past the six characters and gives nothing, and index 0 is taken as 1
// with the count left whole.
TEST(Copy, TakesCountCharactersFromOneBasedIndex) {
  EXPECT_EQ(Copy("abcdef", 2, 3), "bcd");
  EXPECT_EQ(Copy("abcdef", 1, 0), "");
  EXPECT_EQ(Copy("abcdef", 5, 100), "ef");
  EXPECT_EQ(Copy("abcdef", 7, 1), "");
  EXPECT_EQ(Copy("abcdef", 0, 2), "ab");
  EXPECT_EQ(Copy("abcdef", 2, -1), "");
  EXPECT_EQ(Copy("", 1, 1), "");
}

// Unlike Copy, index 0 is not moved up to 1 here: the text stays as it was. Only a count that is
// too large is cut, so 3 and 100 leave "ab".
TEST(Delete, RemovesCountCharactersFromOneBasedIndex) {
  static const struct {
    int index;
    int count;
    String expected;
  } kCases[] = {
      {1, 2, "cdef"},   {3, 100, "ab"},   {6, 1, "abcde"},   {7, 1, "abcdef"},
      {0, 1, "abcdef"}, {2, 0, "abcdef"}, {2, -3, "abcdef"},
  };
  for (const auto& c : kCases) {
    String s = "abcdef";
    Delete(s, c.index, c.count);
    EXPECT_EQ(s, c.expected) << "Delete(s, " << c.index << ", " << c.count << ")";
  }
}

// Range is judged by value, not by number of digits: twenty digits with leading zeros still give
// INT_MAX. INT_MIN has a magnitude one above INT_MAX, so it cannot be built as a positive int and
// then negated.
TEST(StrToInt, ConvertsDecimalDigitsWithinThirtyTwoBits) {
  static constexpr struct {
    const char* in;
    int expected;
  } kCases[] = {
      {"0", 0},
      {"388", 388},
      {"0388", 388},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-1", -1},
      {"00000000002147483647", INT_MAX},
  };
  for (const auto& c : kCases) EXPECT_EQ(StrToInt(c.in), c.expected) << c.in;
}

// Nothing is skipped or trimmed, so blanks and a plus sign are errors. The twenty nines exceed 64
// bits too, which catches a conversion that wraps in a wider type before its range check.
TEST(StrToInt, RaisesConvertErrorForEmptyMalformedOrTooLarge) {
  for (const char* in : {"", "-", "2147483648", "-2147483649", "99999999999999999999", " 1", "1 ",
                         "+1", "1.0", "x", "--1", "0x10"}) {
    try {
      StrToInt(in);
      ADD_FAILURE() << "no exception for \"" << in << "\"";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + String(in) + "' is not a valid integer value");
    }
  }
}

// What raises EConvertError is caught wherever the framework catches its
// Exception.
static_assert(std::is_base_of_v<Exception, EConvertError>);

// Both ways the library refuses memory, bad_alloc and the error of a reserve beyond max_size, must
// come out as EOutOfMemory, while an EConvertError passes through with its type unchanged.
TEST(WithFrameworkExceptions, PassesResultsAndFrameworkExceptionsAndMapsTheLibrarys) {
  EXPECT_EQ(WithFrameworkExceptions([] { return 388; }), 388);
  EXPECT_THROW(WithFrameworkExceptions([] { return StrToInt("x"); }), EConvertError);
  try {
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    WithFrameworkExceptions([]() -> int { throw std::bad_alloc(); });
    ADD_FAILURE() << "nothing raised";
  } catch (const EOutOfMemory& e) {
    EXPECT_EQ(e.Message(), "Out of memory.");
  }
  // A text no memory can hold, as the library refuses it.
  EXPECT_THROW(WithFrameworkExceptions([] { return String().reserve(String().max_size() + 1); }),
               EOutOfMemory);
}

// INT_MIN has no positive counterpart in an int, so an implementation that negates first would
// overflow on it.
TEST(IntToStr, WritesSignedDecimal) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(388), "388");
  EXPECT_EQ(IntToStr(-1), "-1");
  EXPECT_EQ(IntToStr(INT_MIN), "-2147483648");
  EXPECT_EQ(IntToStr(INT_MAX), "2147483647");
}

// Surplus values are dropped, "%%" becomes one percent sign, and a lone one at the end is kept.
TEST(Format, FillsEachPlaceholderInOrderAndOnce) {
  const struct {
    const char* text;
    std::initializer_list<String> values;
    const char* filled;
  } kCases[] = {
      {"Cannot start %s: %s",
       {"VarnSetup.exe", "Access is denied."},
       "Cannot start VarnSetup.exe: Access is denied."},
      {"no placeholder", {"unused"}, "no placeholder"},
      {"%s and %s", {"one"}, "one and %s"},  // a placeholder past the last value stays
      {"100%% of %s", {"it"}, "100% of it"},
      {"%s", {"%s and %%"}, "%s and %%"},  // what a value holds is not read again
      {"ends in %", {}, "ends in %"},
      {"", {"x"}, ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Format(c.text, c.values), c.filled) << c.text;
  }
}

// The delimiter stays in the result, so folder and file name can be joined as they are; "D:"
// remains drive-relative and gains no backslash.
TEST(Paths, FolderPartEndsAtLastBackslashOrColon) {
  static constexpr struct {
    const char* path;
    const char* folder;
  } kCases[] = {
      {"C:\\Tools\\TQuillpak.exe", "C:\\Tools\\"},
      {"D:\\TQuillpak.exe", "D:\\"},
      {"D:TQuillpak.exe", "D:"},
      {"\\\\server\\share\\a.exe", "\\\\server\\share\\"},
      {"TQuillpak.exe", ""},
      {"", ""},
      // Only the last of either delimiter counts, whichever it is.
      {"C:\\a\\f:s", "C:\\a\\f:"},
      {"C:\\", "C:\\"},
      // A slash is no delimiter here.
      {"C:\\Tools/TQuillpak.exe", "C:\\"},
      {"C:/Tools/TQuillpak.exe", "C:"},
      {"Tools/TQuillpak.exe", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(ExtractFilePath(c.path), c.folder) << c.path;
  // The wide form, for the launcher's own path, finds the same folders.
  for (const auto& c : kCases) {
    // Widening char by char is right only because the table's paths are plain ASCII; other
    // characters need a wide literal, as in the last check.
    const std::string path = c.path;
    const std::string folder = c.folder;
    EXPECT_TRUE(ExtractFilePath(WideString(path.begin(), path.end())) ==
                WideString(folder.begin(), folder.end()))
        << c.path;
  }
  EXPECT_TRUE(ExtractFilePath(WideString(L"C:\\\u0395\u03bd\\\u0416.exe")) ==
              WideString(L"C:\\\u0395\u03bd\\"));
}

// An empty path becomes a lone backslash, the root of the current drive, and "C:" turns from
// drive-relative into that drive's root. A caller that means the current folder must not pass an
// empty text.
TEST(Paths, TrailingDelimiterIsAddedOnce) {
  EXPECT_EQ(IncludeTrailingPathDelimiter("C:\\WINDOWS"), "C:\\WINDOWS\\");
  EXPECT_EQ(IncludeTrailingPathDelimiter("C:\\WINDOWS\\"), "C:\\WINDOWS\\");
  EXPECT_EQ(IncludeTrailingPathDelimiter("C:"), "C:\\");
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "\\");
}

// Indexes count from zero, unlike the text routines' positions. Add returns the new item's index,
// so the second "b" gives 2, not the 0 of its equal, and Put replaces in place without changing
// the count.
TEST(StringList, KeepsOrderDuplicatesAndEmptyItems) {
  TStringList list;
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Add("b"), 0);
  EXPECT_EQ(list.Add(""), 1);
  EXPECT_EQ(list.Add("b"), 2);
  EXPECT_EQ(list.Add("a"), 3);
  list.Put(1, "z");
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list.Get(0), "b");
  EXPECT_EQ(list.Get(1), "z");
  EXPECT_EQ(list.Get(2), "b");
  EXPECT_EQ(list.Get(3), "a");
}

// An index equal to Count is already outside, for Put as well, so Put cannot be used to append.
TEST(StringList, IndexOutsideRaises) {
  TStringList list;
  list.Add("a");
  EXPECT_THROW(list.Get(1), EStringListError);
  EXPECT_THROW(list.Get(-1), EStringListError);
  EXPECT_THROW(list.Put(1, "b"), EStringListError);
  try {
    list.Get(-1);
    ADD_FAILURE() << "no exception";
  } catch (const EStringListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (-1)");
  }
}

}  // namespace
