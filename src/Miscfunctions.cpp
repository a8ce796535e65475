#include "Miscfunctions.h"

std::unique_ptr<TStringList> SplitText(const String& text, const String& delimiter) {
  auto items = std::make_unique<TStringList>();
  if (delimiter.empty()) {
    items->Add(text);
    return items;
  }
  String rest = text;
  const int delimiterLength = static_cast<int>(delimiter.size());
  for (int p = Pos(delimiter, rest); p > 0; p = Pos(delimiter, rest)) {
    items->Add(Trim(Copy(rest, 1, p - 1)));
    Delete(rest, 1, p - 1 + delimiterLength);
  }
  items->Add(rest);
  return items;
}
