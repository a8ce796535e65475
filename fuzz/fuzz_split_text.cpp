// SplitText keeps every byte of the text: joining its items with the
// delimiter gives the text back, as long as trimming finds nothing to take.
// Item by item it agrees with a plain reading of its rules: cut at each
// occurrence from left to right, never overlapping, every item but the last
// trimmed of the bytes up to the blank.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Miscfunctions.h"

namespace {

bool HasBlankOrControl(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= ' ') return true;
  }
  return false;
}

size_t Occurrences(const std::string& text, const std::string& delimiter) {
  size_t count = 0;
  for (size_t at = text.find(delimiter); at != std::string::npos;
       at = text.find(delimiter, at + delimiter.size())) {
    ++count;
  }
  return count;
}

std::string Trimmed(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

// For a delimiter that is not empty.
std::vector<std::string> ReferenceItems(std::string rest, const std::string& delimiter) {
  std::vector<std::string> items;
  for (size_t at = rest.find(delimiter); at != std::string::npos; at = rest.find(delimiter)) {
    items.push_back(Trimmed(rest.substr(0, at)));
    rest.erase(0, at + delimiter.size());
  }
  items.push_back(rest);
  return items;
}

}  // namespace

// The first byte gives the delimiter's length (0 to 3), the delimiter
// follows, the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t delimiterLength = data[0] % 4;
  if (size - 1 < delimiterLength) return 0;
  const std::string delimiter(reinterpret_cast<const char*>(data + 1), delimiterLength);
  const std::string text(reinterpret_cast<const char*>(data + 1 + delimiterLength),
                         size - 1 - delimiterLength);

  const std::unique_ptr<TStringList> items = SplitText(text, delimiter);
  if (!items || items->Count() < 1) std::abort();
  if (delimiter.empty()) {
    if (items->Count() != 1 || items->Get(0) != text) std::abort();
    return 0;
  }
  if (static_cast<size_t>(items->Count()) != Occurrences(text, delimiter) + 1) std::abort();
  const std::vector<std::string> expected = ReferenceItems(text, delimiter);
  for (int i = 0; i < items->Count(); ++i) {
    if (items->Get(i) != expected[static_cast<size_t>(i)]) std::abort();
  }
  if (HasBlankOrControl(text) || HasBlankOrControl(delimiter)) return 0;
  std::string joined = items->Get(0);
  for (int i = 1; i < items->Count(); ++i) joined += delimiter + items->Get(i);
  if (joined != text) std::abort();
  return 0;
}
