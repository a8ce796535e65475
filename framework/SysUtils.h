// Text type, exceptions and the run-time text routines the launcher relies on.
// Portable: everything here builds on any host; the one platform question
// (is a byte the lead byte of a double-byte character?) sits behind
// IsLeadByte, implemented per platform in framework/LeadByte*.cpp.
#pragma once

#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>

// 8-bit text in the system's ANSI code page.
using String = std::string;
// The C++ library ships std::wstring prebuilt, and using it at all links every
// member of it into the executable, about 35 KB. Traits of its own make a
// string type of which only what is called gets compiled in.
struct TWideCharTraits : std::char_traits<wchar_t> {};

// UTF-16 text, for what the ANSI code page may not hold: file paths.
using WideString = std::basic_string<wchar_t, TWideCharTraits>;

// Base of every exception the framework raises; carries a message for the
// user.
class Exception : public std::exception {
 public:
  explicit Exception(String message) : FMessage(std::move(message)) {}
  const String& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  String FMessage;
};

// Raised when a text cannot be converted to a number.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// Raised when memory runs out, or a size is asked for that no memory can
// hold; the message says so plainly.
class EOutOfMemory : public Exception {
 public:
  EOutOfMemory();
};

// Calls `body` and gives what it returns. What the standard library raises
// in it leaves as an exception of the framework, so that a handler of
// Exception also handles it: std::bad_alloc and std::length_error as
// EOutOfMemory, any other std::exception as an Exception with its text.
// Exceptions of the framework pass unchanged.
template <class Body>
decltype(auto) WithFrameworkExceptions(Body&& body) {
  try {
    return body();
  } catch (const Exception&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  } catch (const std::length_error&) {
    throw EOutOfMemory();
  } catch (const std::exception& e) {
    throw Exception(e.what());
  }
}

// True when `c` starts a double-byte character in the ANSI code page. Always
// false off Windows, where texts are treated as single-byte.
bool IsLeadByte(unsigned char c);

// 1-based position of the first occurrence of `sub` in `s`; 0 when there is
// none, or when either text is empty. A match that would begin on the second
// byte of a double-byte character is passed over.
int Pos(const String& sub, const String& s);

// `s` without the bytes of value 32 and lower at both ends; bytes 128 to 255
// stay.
String Trim(const String& s);

// Up to `count` characters of `s` from the 1-based position `index` on; an
// empty text when `count` is not positive or `index` lies past the end.
// An `index` below 1 is taken as 1.
String Copy(const String& s, int index, int count);

// Removes up to `count` characters of `s` from the 1-based position `index`
// on; does nothing when `index` lies outside the text or `count` is not
// positive.
void Delete(String& s, int index, int count);

// The value of `s`: an optional minus sign followed by decimal digits, as a
// signed 32-bit integer. Raises EConvertError for an empty text, any other
// character, or a value outside -2147483648..2147483647.
int StrToInt(const String& s);

// `value` in decimal, with a minus sign when negative.
String IntToStr(int value);

// `text` with each "%s" in it taken, in order, by the next of `values`, and
// each "%%" by a "%"; a "%s" past the last value stays as it is. What the
// values hold is never read for placeholders: a sentence is written whole,
// with its placeholders, and filled once.
String Format(const char* text, std::initializer_list<String> values);

// The text of the exception that EOutOfMemory raises.
inline constexpr char kOutOfMemoryText[] = "Out of memory.";
// The text of the EConvertError that StrToInt raises, for the text it
// could not convert.
inline constexpr char kInvalidIntegerText[] = "'%s' is not a valid integer value";

// The folder part of `path`: up to and including its last backslash or colon;
// empty when it has neither. Like Pos, blind to the second byte of a
// double-byte character, which may have the value of a backslash.
String ExtractFilePath(const String& path);

// The folder part of `path`: up to and including its last backslash or colon;
// empty when it has neither.
WideString ExtractFilePath(const WideString& path);

// `path` with a backslash appended unless it already ends in one (not
// merely in a double-byte character whose second byte is a backslash).
String IncludeTrailingPathDelimiter(const String& path);
