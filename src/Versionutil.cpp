#include "Versionutil.h"

#include <algorithm>

#include "Miscfunctions.h"

namespace {

constexpr char kComponentDelimiter[] = ".";

String DigitsOnly(const String& component) {
  String digits;
  for (char c : component) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

void FilterComponent(TStringList& components, int index) {
  components.Put(index, DigitsOnly(components.Get(index)));
}

// The first `compared` components of both lists, filtered in place and read
// as numbers in turn: 1 or -1 from the first pair that differs, 0 when all
// are equal. Raises EConvertError for a component without a value.
int CompareComponents(TStringList& a, TStringList& b, int compared) {
  for (int i = 0; i < compared; ++i) {
    FilterComponent(a, i);
    FilterComponent(b, i);
    const int valueA = StrToInt(a.Get(i));
    const int valueB = StrToInt(b.Get(i));
    if (valueA != valueB) return valueA > valueB ? 1 : -1;
  }
  return 0;
}

}  // namespace

int CompareVersions(const String& first, const String& second) {
  if (first.empty()) return -1;
  if (second.empty()) return 1;

  const std::unique_ptr<TStringList> a = SplitText(first, kComponentDelimiter);
  const std::unique_ptr<TStringList> b = SplitText(second, kComponentDelimiter);
  int decided = 0;
  try {
    decided = WithFrameworkExceptions(
        [&] { return CompareComponents(*a, *b, std::min(a->Count(), b->Count())); });
  } catch (const Exception&) {
    // A component without a number counts as newer, so that an oddly
    // written installed version never blocks the update; so does any other
    // failure while components are compared, running out of memory
    // included.
    return 1;
  }
  if (decided != 0) return decided;
  if (a->Count() == b->Count()) return 0;
  return a->Count() > b->Count() ? 1 : -1;
}
