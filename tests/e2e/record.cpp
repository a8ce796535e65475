/*
 * Lets test programs report on themselves through files of key=value lines, and reads those files
 * back. A RecordWriter settles its file's path once, then appends a line per Add; AddStartFacts
 * uses it to put down what the process was given at its start. ReadRecord turns such a file into a
 * Record, in which RecordedVariable finds environment variables under the same prefix and lower
 * case that AddStartFacts wrote them with.
 */
#include "record.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace e2e {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
// Sharing everything here leaves a sharing conflict to come only from what other handles refuse.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether this program's file could be opened with `access` by anyone, as
// far as sharing goes: the handle is closed at once.
const char* OwnFileOpens(const std::string& path, DWORD access) {
  const UniqueHandle file(CreateFileA(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  return file ? kAllowed : kDenied;
}

}  // namespace

// The FNV-1a hash of the file's bytes as 16 hexadecimal digits, or an empty string when the file
// cannot be opened.
std::string FileFingerprint(const std::string& path) {
  const UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::string();
  std::uint64_t hash = kFnvOffsetBasis;
  char buffer[1 << 16];
  DWORD read = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
    for (DWORD i = 0; i < read; ++i) {
      // Without the cast a signed char of 0x80 would widen to 0xFFFFFFFFFFFFFF80 and disturb the
      // upper bits as well.
      hash = (hash ^ static_cast<unsigned char>(buffer[i])) * kFnvPrime;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

RecordWriter::RecordWriter(const char* prefix) {
  const std::string dir = EnvironmentVariable(kRecordDirVariable);
  if (dir.empty()) return;
  // The process id keeps apart the records of programs that share a prefix. With no folder set,
  // path_ stays empty and Add does nothing.
  path_ = dir + "\\" + prefix + "-" + std::to_string(GetCurrentProcessId()) + kRecordExtension;
}

// A key must hold no '=' and a value no line break, since ReadRecord splits at both.
void RecordWriter::Add(const char* key, const std::string& value) const {
  if (path_.empty()) return;
  // Reopened for every line so that what was written survives a killed run.
  std::ofstream out(path_, std::ios::app | std::ios::binary);
  out << key << '=' << value << '\n';
}

void RecordWriter::AddStartFacts() const {
  Add(key::kStart, std::to_string(Now()));
  Add(key::kTail, CommandTail(GetCommandLineA()));

  char path[MAX_PATH];
  const DWORD dir_length = GetCurrentDirectoryA(sizeof path, path);
  // A path that does not fit makes the call return a length of at least the buffer's size; it is
  // recorded as empty rather than cut short.
  Add(key::kCurrentDir, dir_length > 0 && dir_length < sizeof path ? path : "");
  const DWORD module_length = GetModuleFileNameA(nullptr, path, sizeof path);
  const std::string module = module_length > 0 && module_length < sizeof path ? path : "";
  Add(key::kModule, module);
  Add(key::kTemp, EnvironmentVariable("TEMP"));
  Add(key::kTmp, EnvironmentVariable("TMP"));
  Add(key::kFingerprint, FileFingerprint(module));
  Add(key::kOwnWrite, OwnFileOpens(module, GENERIC_WRITE));
  Add(key::kOwnDelete, OwnFileOpens(module, DELETE));
  // Found only where the loader looks in a folder that someone planted it in.
  const HMODULE probe = LoadLibraryA(kProbeDllName);
  if (probe != nullptr) FreeLibrary(probe);

  // Names are kept in lower case, since Windows' are found whatever their
  // case; the entries of drive folders ("=C:") are no variables.
  char* const block = GetEnvironmentStringsA();
  // The block is a run of null-terminated strings closed by an empty one, such as A=1, B=2 and
  // then nothing.
  for (const char* entry = block; entry != nullptr && *entry != '\0';
       entry += std::strlen(entry) + 1) {
    const char* const equals = std::strchr(entry + 1, '=');
    if (entry[0] == '=' || equals == nullptr) continue;
    Add((key::kVariablePrefix + Lower(std::string(entry, equals))).c_str(), equals + 1);
  }
  if (block != nullptr) FreeEnvironmentStringsA(block);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  GetStartupInfoA(&startup);
  // wShowWindow means something only when its flag is set, so its absence gets a value of its own.
  Add(key::kShowWindow, (startup.dwFlags & STARTF_USESHOWWINDOW) != 0
                            ? std::to_string(startup.wShowWindow)
                            : std::string(kNoShowWindow));
}

// Splits at the first '=', so a=b=c gives the key a and the value b=c. A repeated key keeps its
// last value, and a file that cannot be opened gives an empty record.
Record ReadRecord(const std::string& path) {
  Record record;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) record[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return record;
}

// The result tells a variable that was not recorded from one recorded empty; value is left alone
// when it is false.
bool RecordedVariable(const Record& record, const std::string& name, std::string& value) {
  const auto found = record.find(key::kVariablePrefix + Lower(name));
  if (found == record.end()) return false;
  value = found->second;
  return true;
}

}  // namespace e2e
