// Splitting texts and comparing dotted versions.
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "Miscfunctions.h"
#include "Versionutil.h"

namespace {

// Pins down two text routines through tables of input and expected result: one cuts a text into a
// list of items, the other compares dotted versions. The lists are copied into vectors so that a
// whole result is compared at once, empty items included. The version cases go through one shared
// loop that names both texts when a result differs. Several of them fix results that a plain
// numeric comparison would not give, such as those for empty texts and components without digits.
std::vector<String> Items(const TStringList& list) {
  std::vector<String> items;
  for (int i = 0; i < list.Count(); ++i) items.push_back(list.Get(i));
  return items;
}

// The last item keeps its spaces: " a . b " gives "a" and " b ". An empty delimiter cuts nothing,
// so the whole text is the last item and stays untrimmed, and an empty text still gives one empty
// item.
TEST(SplitText, CutsAtEveryDelimiterTrimmingAllButTheLastItem) {
  static const struct {
    String text;
    String delimiter;
    std::vector<String> items;
  } kCases[] = {
      {"a.b.c", ".", {"a", "b", "c"}},
      {"a..b", ".", {"a", "", "b"}},
      {".a.", ".", {"", "a", ""}},
      {"", ".", {""}},
      {" a . b ", ".", {"a", " b "}},
      {" a.b ", "", {" a.b "}},
      {"abc", ".", {"abc"}},
      // Occurrences never overlap: the third dot starts the next item.
      {"a...b", "..", {"a", ".b"}},
      {"1<>2<>", "<>", {"1", "2", ""}},
      {"\tx\t.y", ".", {"x", "y"}},
  };
  for (const auto& c : kCases) {
    const std::unique_ptr<TStringList> list = SplitText(c.text, c.delimiter);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Items(*list), c.items)
        << "SplitText(\"" << c.text << "\", \"" << c.delimiter << "\")";
  }
}

// Neither routine can change the texts it is given: both take them as
// constant texts, which the compiler holds them to.
static_assert(std::is_invocable_v<decltype(SplitText), const String&, const String&>);
static_assert(std::is_invocable_v<decltype(CompareVersions), const String&, const String&>);

struct ComparisonCase {
  String first;
  String second;
  // Compared exactly, so a result of the right sign but another size fails.
  int expected;
};

void ExpectComparisons(const std::vector<ComparisonCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.first, c.second), c.expected)
        << "CompareVersions(\"" << c.first << "\", \"" << c.second << "\")";
  }
}

// Comparing as text would put "5.10" before "5.9" and take "0388" for different from "388"; as
// numbers 10 is above 9 and the leading zero drops out. The largest value tried is 2147483647, the
// top of a 32-bit int.
TEST(CompareVersions, ComparesComponentsAsNumbers) {
  ExpectComparisons({
      {"5.0.388", "5.0.388", 0},
      {"5.0.400", "5.0.388", 1},
      {"5.0.38", "5.0.388", -1},
      {"6.0", "5.0.388", 1},
      {"4.0", "5.0.388", -1},
      {"5.10", "5.9", 1},
      {"5.9", "5.10", -1},
      {"5.0.0388", "5.0.388", 0},
      {"5.0.2147483647", "5.0.2147483647", 0},
      {"5.0.2147483646", "5.0.2147483647", -1},
  });
}

// The literals with \xe9 are written in two pieces because a hex escape takes in all the hex
// digits that follow, and would swallow the 88.
TEST(CompareVersions, OnlyDigitsOfAComponentCount) {
  ExpectComparisons({
      {"v5.0.388", "5.0.388", 0},
      {"5.0.388b2", "5.0.388", 1},  // 388b2 reads as 3882
      {"-5.0", "5.0", 0},
      {" 5 . 0 . 388 ", "5.0.388", 0},
      {"5.0.3\xe9"
       "88",
       "5.0.388", 0},
      {"5,0,388", "5.0.388", 1},  // one component: 50388
      // The second text is filtered just like the first.
      {"5.0.388", "v5.0.388", 0},
      {"5.0.388", "5.0.388b2", -1},
      {"5.0.388", "-5.0.388", 0},
      {"5.0.388", " 5 . 0 . 388 ", 0},
      {"5.0.388",
       "5.0.3\xe9"
       "88",
       0},
  });
}

// The count of components decides when the shared ones are equal: "5.0.388." has four, the last
// empty, against three.
TEST(CompareVersions, ExtraComponentMakesVersionNewerEvenWhenZeroOrEmpty) {
  ExpectComparisons({
      {"5.0.388.1", "5.0.388", 1},
      {"5.0.388.0", "5.0.388", 1},
      {"5.0.388.", "5.0.388", 1},
      {"5.0", "5.0.388", -1},
      {"5.0.388", "5.0.388.1", -1},
      {"5.0.388", "5.0.388.", -1},
  });
}

TEST(CompareVersions, FirstDifferenceDecidesBeforeAnythingLaterIsRead) {
  ExpectComparisons({
      {"4.x", "5.0.388", -1},
      {"6.x", "5.0.388", 1},
      {"5.0.387.x", "5.0.388", -1},
      {"4", "5.x.y", -1},  // components past the shorter count are only counted
  });
}

// Two empty texts give -1, not 0, so equal arguments do not always compare as equal.
TEST(CompareVersions, EmptyTextsAreDecidedFirst) {
  ExpectComparisons({
      {"", "5.0.388", -1},
      {"5.0.388", "", 1},
      {"", "", -1},
      {"", "x", -1},
      {"x", "", 1},
  });
}

// Here the result is 1 whichever way round the texts stand, so swapping the arguments does not
// flip the sign. No digits, as in "x", and a number too large for an int, such as 2147483648,
// count alike as having no value.
TEST(CompareVersions, ComponentWithoutValueMakesTheResultNewer) {
  ExpectComparisons({
      {"5.x.388", "5.0.388", 1},
      {"5.0.388", "5.x.388", 1},
      {"5.x", "5.x", 1},
      {"5..388", "5.0.388", 1},
      {" ", "5.0.388", 1},
      {".", ".", 1},
      {"5.0.2147483648", "5.0.2147483648", 1},
      {"5.0.388", "5.0.2147483648", 1},
      {"5.0.99999999999999999999", "5.0.1", 1},
  });
}

}  // namespace
