// Text routines under a double-byte ANSI code page. Runs under Wine with the
// Japanese locale (code page 932), where 0x95 0x5C is one character whose
// second byte has the value of a backslash.
#include <gtest/gtest.h>
#include <windows.h>

#include "Forms.h"
#include "Miscfunctions.h"
#include "SysUtils.h"

namespace {

constexpr UINT kJapaneseCodePage = 932;
const String kKanjiEndingIn5C = "\x95\x5c";

class LeadByte : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the double-byte code page these cases would test nothing.
    ASSERT_EQ(GetACP(), kJapaneseCodePage) << "run with LC_ALL=ja_JP.UTF-8";
  }
};

TEST_F(LeadByte, PosPassesOverSecondByteOfDoubleByteCharacter) {
  EXPECT_EQ(Pos("\\", kKanjiEndingIn5C), 0);
  EXPECT_EQ(Pos("\\", kKanjiEndingIn5C + "\\"), 3);
  EXPECT_EQ(Pos("\\", "HKLM" + kKanjiEndingIn5C + "\\x"), 7);
  // A lead-byte value as the second byte of a character starts no match,
  // and does not make the byte after it a second byte.
  EXPECT_EQ(Pos("\\", "\x95\x95\\"), 3);
  EXPECT_EQ(Pos("\x95\\", "\x95\x95\\"), 0);
  EXPECT_EQ(Pos("\x95\x95", "a\x95\x95"), 2);
}

TEST_F(LeadByte, PathRoutinesSeeOnlyRealBackslashes) {
  const String folder = "C:\\" + kKanjiEndingIn5C;
  EXPECT_EQ(ExtractFilePath(folder + "\\a.exe"), folder + "\\");
  EXPECT_EQ(ExtractFilePath(folder), "C:\\");
  EXPECT_EQ(IncludeTrailingPathDelimiter(folder), folder + "\\");
}

TEST_F(LeadByte, SplitTextCutsOnlyAtWholeCharacters) {
  const std::unique_ptr<TStringList> items = SplitText("a" + kKanjiEndingIn5C + "\\b", "\\");
  ASSERT_EQ(items->Count(), 2);
  EXPECT_EQ(items->Get(0), "a" + kKanjiEndingIn5C);
  EXPECT_EQ(items->Get(1), "b");
  // Each piece's search starts afresh behind the delimiter, even when the
  // delimiter ends in what would be a first byte.
  const std::unique_ptr<TStringList> pieces = SplitText("\x95\x95", "\x95");
  ASSERT_EQ(pieces->Count(), 3);
  for (int i = 0; i < pieces->Count(); ++i) EXPECT_EQ(pieces->Get(i), "") << i;
}

TEST_F(LeadByte, TitleKeepsAWholeDoubleByteFirstCharacter) {
  static const struct {
    String exeName;
    String title;
  } kCases[] = {
      // Full-width katakana A: its second byte has the value of "A".
      {"C:\\x\\\x83\x41XY.exe", "\x83\x41xy"},
      // A kanji whose second byte is itself a first-byte value.
      {"C:\\x\\\x88\x9f"
       "BC.exe",
       "\x88\x9f"
       "bc"},
      {"C:\\x\\TQuillPak.Two.exe", "Tquillpak"},
      {"C:\\x\\\x83\x41.exe", "\x83\x41"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ApplicationTitle(c.exeName), c.title) << c.exeName;
}

}  // namespace
