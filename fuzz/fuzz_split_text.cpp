// SplitText against a plain model of it: the text cut at each occurrence of
// the delimiter, left to right, every piece but the last trimmed of bytes up
// to the blank at both ends. Every byte of every item is checked, blanks and
// control bytes included, so a trim that takes too much or too little shows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Miscfunctions.h"

namespace {

bool Trimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string ModelTrim(const std::string& text) {
  size_t first = 0;
  while (first < text.size() && Trimmed(text[first])) ++first;
  size_t last = text.size();
  while (last > first && Trimmed(text[last - 1])) --last;
  return text.substr(first, last - first);
}

std::vector<std::string> ModelSplit(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> items;
  size_t begin = 0;
  for (size_t at = text.find(delimiter); at != std::string::npos;
       at = text.find(delimiter, begin)) {
    items.push_back(ModelTrim(text.substr(begin, at - begin)));
    begin = at + delimiter.size();
  }
  items.push_back(text.substr(begin));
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
  const std::vector<std::string> expected = ModelSplit(text, delimiter);
  if (static_cast<size_t>(items->Count()) != expected.size()) std::abort();
  for (size_t i = 0; i < expected.size(); ++i) {
    if (items->Get(static_cast<int>(i)) != expected[i]) std::abort();
  }
  return 0;
}
