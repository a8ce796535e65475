// SplitText keeps every byte of the text: joining its items with the
// delimiter gives the text back, as long as trimming finds nothing to take.
#include <cstdint>
#include <cstdlib>
#include <string>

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
  if (HasBlankOrControl(text) || HasBlankOrControl(delimiter)) return 0;
  std::string joined = items->Get(0);
  for (int i = 1; i < items->Count(); ++i) joined += delimiter + items->Get(i);
  if (joined != text) std::abort();
  return 0;
}
