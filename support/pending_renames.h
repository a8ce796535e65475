// What Windows is to remove when it next starts, as MoveFileEx with
// MOVEFILE_DELAY_UNTIL_REBOOT records it in the Session Manager's
// PendingFileRenameOperations value. A test that makes something record there
// reads what it added, and puts the value back as it was.
#pragma once

#include <string>
#include <vector>

namespace support {

// One record of the value: a path to move or remove when Windows next
// starts, and where to (empty for a removal; "!" in front for a move that
// may replace), each without the "\??\" in front of its path.
struct PendingRecord {
  std::string source;
  std::string target;
};

// The records of `pending` (the value's REG_MULTI_SZ data), in order: the
// value holds pairs of a path ("\??\" and the file's) and its target.
std::vector<PendingRecord> PendingRecords(const std::string& pending);

// The paths that `pending` names for removal, in order. Renames are left
// out.
std::vector<std::string> PendingRemovals(const std::string& pending);

// The value's data when made, put back as it was (or removed, when there was
// none) when the owner goes.
class PendingRenamesGuard {
 public:
  PendingRenamesGuard();
  PendingRenamesGuard(const PendingRenamesGuard&) = delete;
  PendingRenamesGuard& operator=(const PendingRenamesGuard&) = delete;
  ~PendingRenamesGuard();
  // The removals recorded since the guard was made, in order.
  std::vector<std::string> Added() const;
  // Every record made since the guard was made, moves too, in order.
  std::vector<PendingRecord> AddedRecords() const;

 private:
  bool existed_ = false;
  std::string before_;
};

}  // namespace support
