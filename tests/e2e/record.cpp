#include "record.h"

#include <windows.h>

#include <fstream>
#include <string>

namespace e2e {

RecordWriter::RecordWriter(const char* prefix) {
  const std::string dir = EnvironmentVariable(kRecordDirVariable);
  if (dir.empty()) return;
  path_ = dir + "\\" + prefix + "-" + std::to_string(GetCurrentProcessId()) + kRecordExtension;
}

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
  Add(key::kCurrentDir, dir_length > 0 && dir_length < sizeof path ? path : "");
  const DWORD module_length = GetModuleFileNameA(nullptr, path, sizeof path);
  Add(key::kModule, module_length > 0 && module_length < sizeof path ? path : "");

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  GetStartupInfoA(&startup);
  Add(key::kShowWindow, (startup.dwFlags & STARTF_USESHOWWINDOW) != 0
                            ? std::to_string(startup.wShowWindow)
                            : std::string(kNoShowWindow));
}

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

}  // namespace e2e
