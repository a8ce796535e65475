// CompareVersions against a plain reading of the rules it follows: texts cut
// at every ".", components read by their digits alone, the first unequal
// component decides, then the count of components; a compared component
// without a 32-bit value makes the result 1.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Versionutil.h"

namespace {

std::vector<std::string> Components(const std::string& text) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// -1 when the component has no value.
int64_t Value(const std::string& component) {
  std::string digits;
  for (char c : component) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const size_t first = digits.find_first_not_of('0');
  if (digits.empty()) return -1;
  if (first == std::string::npos) return 0;
  if (digits.size() - first > 10) return -1;
  const int64_t value = std::stoll(digits.substr(first));
  return value > INT32_MAX ? -1 : value;
}

int Reference(const std::string& a, const std::string& b) {
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  const auto ca = Components(a);
  const auto cb = Components(b);
  for (size_t i = 0; i < ca.size() && i < cb.size(); ++i) {
    const int64_t va = Value(ca[i]);
    const int64_t vb = Value(cb[i]);
    if (va < 0 || vb < 0) return 1;
    if (va != vb) return va > vb ? 1 : -1;
  }
  if (ca.size() == cb.size()) return 0;
  return ca.size() > cb.size() ? 1 : -1;
}

}  // namespace

// The input holds the two texts separated by its first NUL byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string first = input.substr(0, cut);
  const std::string second = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  const int result = CompareVersions(first, second);
  if (result != Reference(first, second)) std::abort();
  return 0;
}
