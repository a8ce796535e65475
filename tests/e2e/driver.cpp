/*
 * Reads back the records and files that a run left on disk and words values for failure messages;
 * apart from the folder counter, nothing is kept between calls.
 */
#include "driver.h"

#include <fstream>
#include <iterator>

#include "ArchivePassword.h"
#include "win_util.h"

namespace e2e {
namespace {

constexpr char kPasswordMask[] = "<password>";

}  // namespace

std::string Masked(std::string text) {
  const std::string password = kArchivePassword;
  // An empty search text matches at every position, so the loop below would never end.
  if (password.empty()) return text;
  for (auto at = text.find(password); at != std::string::npos; at = text.find(password, at)) {
    text.replace(at, password.size(), kPasswordMask);
  }
  return text;
}

std::string Value(const Record& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? std::string("<missing>") : found->second;
}

bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream in_a(a, std::ios::binary);
  std::ifstream in_b(b, std::ios::binary);
  const std::string bytes_a{std::istreambuf_iterator<char>(in_a), {}};
  const std::string bytes_b{std::istreambuf_iterator<char>(in_b), {}};
  // A file that cannot be opened reads as empty, so two missing files do not count as equal.
  return !bytes_a.empty() && bytes_a == bytes_b;
}

std::string NewTestFolderPath() {
  static int count = 0;
  // Process 1234 gets tqp-e2e-1234-1, then tqp-e2e-1234-2; the folder itself is not made here.
  return JoinPath(TempDirectory(), "tqp-e2e-" + std::to_string(GetCurrentProcessId()) + "-" +
                                       std::to_string(++count));
}

std::vector<Record> Records(const std::string& folder, const char* prefix) {
  std::vector<Record> records;
  for (const auto& path : FilesMatching(folder, std::string(prefix) + "-*" + kRecordExtension)) {
    records.push_back(ReadRecord(path));
  }
  return records;
}

}  // namespace e2e
