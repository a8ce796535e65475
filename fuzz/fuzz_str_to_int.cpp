// StrToInt agrees with a reference conversion on every input: an optional
// minus sign and at least one decimal digit, within 32 bits, converts;
// everything else raises EConvertError.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SysUtils.h"

namespace {

bool Reference(const std::string& text, long long& value) {
  const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == first) return false;
  for (size_t i = first; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  errno = 0;
  value = std::strtoll(text.c_str(), nullptr, 10);
  return errno != ERANGE && value >= INT32_MIN && value <= INT32_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  long long expected = 0;
  const bool converts = Reference(text, expected);
  try {
    const int value = StrToInt(text);
    if (!converts || value != expected) std::abort();
  } catch (const EConvertError&) {
    if (converts) std::abort();
  }
  return 0;
}
