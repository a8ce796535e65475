/*
 * Saves, parses and restores the registry value that queues file moves for the next start. The
 * guard's constructor keeps the raw data and its destructor writes those bytes back unparsed;
 * parsing serves only the queries. AddedRecords reads the value afresh on each call and counts as
 * new what lies beyond the saved number of records, which relies on new records being appended at
 * the end.
 */
#include "pending_renames.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "WinHandles.h"

namespace support {

namespace {

constexpr char kSessionManagerKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char kPendingRenamesValue[] = "PendingFileRenameOperations";
constexpr char kNtPathPrefix[] = "\\??\\";

// The value's data; false when there is none.
bool ReadPendingRenames(std::string& data) {
  UniqueRegKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE, key.put()) !=
      ERROR_SUCCESS) {
    return false;
  }
  DWORD size = 0;
  if (RegQueryValueExA(key.get(), kPendingRenamesValue, nullptr, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  data.assign(size, '\0');
  return RegQueryValueExA(key.get(), kPendingRenamesValue, nullptr, nullptr,
                          reinterpret_cast<BYTE*>(data.data()), &size) == ERROR_SUCCESS;
}

}  // namespace

std::vector<PendingRecord> PendingRecords(const std::string& pending) {
  std::vector<std::string> items;
  // Empty items are kept, since an empty target marks a removal: "a\0\0b\0c\0" gives "a", "", "b",
  // "c".
  for (size_t at = 0; at < pending.size();) {
    const size_t end = pending.find('\0', at);
    items.push_back(pending.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  const auto path = [](const std::string& item) {
    const size_t prefix = item.find(kNtPathPrefix);
    return prefix == std::string::npos
               ? item
               : item.substr(0, prefix) + item.substr(prefix + std::strlen(kNtPathPrefix));
  };
  std::vector<PendingRecord> records;
  // Steps by pairs, so a last item without a partner, such as the empty string that closes the
  // list, is dropped.
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].rfind(kNtPathPrefix, 0) == 0)
      records.push_back({path(items[i]), path(items[i + 1])});
  }
  return records;
}

std::vector<std::string> PendingRemovals(const std::string& pending) {
  std::vector<std::string> removals;
  for (const PendingRecord& record : PendingRecords(pending)) {
    if (record.target.empty()) removals.push_back(record.source);
  }
  return removals;
}

PendingRenamesGuard::PendingRenamesGuard() { existed_ = ReadPendingRenames(before_); }

PendingRenamesGuard::~PendingRenamesGuard() {
  UniqueRegKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_SET_VALUE, key.put()) !=
      ERROR_SUCCESS) {
    return;
  }
  if (existed_) {
    RegSetValueExA(key.get(), kPendingRenamesValue, 0, REG_MULTI_SZ,
                   reinterpret_cast<const BYTE*>(before_.data()),
                   static_cast<DWORD>(before_.size()));
  } else {
    RegDeleteValueA(key.get(), kPendingRenamesValue);
  }
}

std::vector<PendingRecord> PendingRenamesGuard::AddedRecords() const {
  std::string now;
  ReadPendingRenames(now);
  const std::vector<PendingRecord> old = PendingRecords(before_);
  std::vector<PendingRecord> all = PendingRecords(now);
  // With 2 records saved and 5 now, the last 3 remain. The minimum keeps the erase within bounds
  // when the value has shrunk since, and the result is then empty.
  all.erase(all.begin(),
            all.begin() + static_cast<std::ptrdiff_t>(std::min(old.size(), all.size())));
  return all;
}

std::vector<std::string> PendingRenamesGuard::Added() const {
  std::vector<std::string> removals;
  for (const PendingRecord& record : AddedRecords()) {
    if (record.target.empty()) removals.push_back(record.source);
  }
  return removals;
}

}  // namespace support
