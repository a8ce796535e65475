/*
 * Text, number and path helpers that count positions in bytes from 1, on ANSI text that may hold
 * double-byte characters. A byte that looks like a delimiter or the start of a match can be the
 * second half of such a character, so Pos and the narrow path functions confirm each candidate
 * with IsTrailByte. Trim, Copy and Delete work on plain bytes.
 */
#include "SysUtils.h"

#include <cstdint>
#include <limits>

namespace {

constexpr char kPathDelimiter = '\\';
constexpr char kDriveDelimiter = ':';
constexpr wchar_t kWidePathDelimiters[] = {kPathDelimiter, kDriveDelimiter, L'\0'};
constexpr unsigned char kLastTrimmedByte = ' ';

// True when the byte at `index` is the second byte of a double-byte
// character. Has to walk from the start: a trail byte can look like a lead
// byte, so only the sequence tells them apart.
bool IsTrailByte(const String& s, size_t index) {
  bool trail = false;
  for (size_t i = 0; i < index; ++i) {
    // After this step `trail` describes the byte at i + 1. In code page 932, 0x83 0x5C is one
    // character: 0x83 is a lead byte, so the 0x5C at index 1 is no backslash.
    trail = !trail && IsLeadByte(static_cast<unsigned char>(s[i]));
  }
  return trail;
}

// What a sentence's placeholder, and a percent sign of its own, look like.
constexpr char kPlaceholder[] = "%s";
constexpr char kPercent = '%';

}  // namespace

EOutOfMemory::EOutOfMemory() : Exception(kOutOfMemoryText) {}

int Pos(const String& sub, const String& s) {
  if (sub.empty() || s.empty()) return 0;
  // Moves on by one byte after a rejected match, since a true one may overlap it.
  for (size_t at = s.find(sub); at != String::npos; at = s.find(sub, at + 1)) {
    if (!IsTrailByte(s, at)) return static_cast<int>(at) + 1;
  }
  return 0;
}

String Trim(const String& s) {
  // Control characters go as well as spaces. Without the cast, bytes above 0x7F could compare as
  // negative and be trimmed too.
  auto kept = [](char c) { return static_cast<unsigned char>(c) > kLastTrimmedByte; };
  size_t first = 0;
  while (first < s.size() && !kept(s[first])) ++first;
  size_t last = s.size();
  while (last > first && !kept(s[last - 1])) --last;
  return s.substr(first, last - first);
}

String Copy(const String& s, int index, int count) {
  // The count is not shortened: Copy("abc", 0, 2) gives "ab", whereas Delete ignores an index
  // below 1.
  if (index < 1) index = 1;
  const size_t start = static_cast<size_t>(index) - 1;
  if (count <= 0 || start >= s.size()) return String();
  return s.substr(start, static_cast<size_t>(count));
}

void Delete(String& s, int index, int count) {
  if (index < 1 || count <= 0 || static_cast<size_t>(index) > s.size()) return;
  s.erase(static_cast<size_t>(index) - 1, static_cast<size_t>(count));
}

int StrToInt(const String& s) {
  // Only a leading minus and decimal digits are accepted; "+5", " 5" and "-" raise.
  const bool negative = !s.empty() && s[0] == '-';
  const size_t firstDigit = negative ? 1 : 0;
  if (s.size() == firstDigit) throw EConvertError(Format(kInvalidIntegerText, {s}));
  // One more than the largest value, so that -2147483648 converts.
  const std::int64_t limit = std::int64_t{std::numeric_limits<int>::max()} + (negative ? 1 : 0);
  std::int64_t value = 0;
  for (size_t i = firstDigit; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') throw EConvertError(Format(kInvalidIntegerText, {s}));
    value = value * 10 + (s[i] - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
    if (value > limit) throw EConvertError(Format(kInvalidIntegerText, {s}));
  }
  return static_cast<int>(negative ? -value : value);
}

String IntToStr(int value) { return std::to_string(value); }

String Format(const char* text, std::initializer_list<String> values) {
  String result;
  const String* next = values.begin();
  // Inserted values are not scanned again, and a placeholder left without a value stays as
  // written. "50%% of %s" with "x" gives "50% of x".
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at == kPercent && at[1] == kPercent) {
      result += kPercent;
      ++at;
    } else if (*at == kPlaceholder[0] && at[1] == kPlaceholder[1] && next != values.end()) {
      result += *next++;
      ++at;
    } else {
      result += *at;
    }
  }
  return result;
}

String ExtractFilePath(const String& path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if ((c == kPathDelimiter || c == kDriveDelimiter) && !IsTrailByte(path, i - 1)) {
      // The delimiter is kept: "C:\a.txt" gives "C:\" and "C:a.txt" gives "C:".
      return path.substr(0, i);
    }
  }
  return String();
}

WideString ExtractFilePath(const WideString& path) {
  // Wide text has no lead and trail bytes, so the last delimiter found needs no check.
  const size_t last = path.find_last_of(kWidePathDelimiters);
  return last == WideString::npos ? WideString() : path.substr(0, last + 1);
}

String IncludeTrailingPathDelimiter(const String& path) {
  const bool ends =
      !path.empty() && path.back() == kPathDelimiter && !IsTrailByte(path, path.size() - 1);
  // An empty path becomes a lone backslash.
  return ends ? path : path + kPathDelimiter;
}
