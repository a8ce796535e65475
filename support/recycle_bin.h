// Where a file deleted "undoably" goes instead of going for good: the
// shell's recycle bin and, under Wine, the Linux user's trash folder, into
// which Wine's recycle bin moves such files.
#pragma once

#include <string>
#include <vector>

namespace support {

// The items of the shell's recycle bin that were deleted from `path`, each
// described by its name and the folder it came from.
std::vector<std::string> RecycledFrom(const std::string& path);

// Under Wine, the entries of the Linux user's trash folder that were moved
// there from `path`, each named by its paths in the trash; elsewhere none.
std::vector<std::string> TrashedFrom(const std::string& path);

// Takes whatever was moved from `path` into the Linux user's trash out of it
// again, now and when it goes: a test that lets Wine move a file there
// leaves nothing behind in the user's trash. Does nothing outside Wine.
class ScopedTrashSweep {
 public:
  explicit ScopedTrashSweep(std::string path);
  ScopedTrashSweep(const ScopedTrashSweep&) = delete;
  ScopedTrashSweep& operator=(const ScopedTrashSweep&) = delete;
  ~ScopedTrashSweep();

 private:
  std::string path_;
};

}  // namespace support
