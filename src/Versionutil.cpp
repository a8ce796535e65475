#include "Versionutil.h"

#include <algorithm>

#include "Miscfunctions.h"

namespace {

const String kComponentDelimiter = ".";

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

}  // namespace

int CompareVersions(const String& first, const String& second) {
  if (first.empty()) return -1;
  if (second.empty()) return 1;

  const std::unique_ptr<TStringList> a = SplitText(first, kComponentDelimiter);
  const std::unique_ptr<TStringList> b = SplitText(second, kComponentDelimiter);
  const int compared = std::min(a->Count(), b->Count());
  try {
    for (int i = 0; i < compared; ++i) {
      FilterComponent(*a, i);
      FilterComponent(*b, i);
      // Raises EConvertError for a component without a value.
      const int valueA = StrToInt(a->Get(i));
      const int valueB = StrToInt(b->Get(i));
      if (valueA != valueB) return valueA > valueB ? 1 : -1;
    }
  } catch (const Exception&) {
    // A component without a number counts as newer, so that an oddly
    // written installed version never blocks the update.
    return 1;
  }
  if (a->Count() == b->Count()) return 0;
  return a->Count() > b->Count() ? 1 : -1;
}
