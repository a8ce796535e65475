// The folders made in one folder, or in any folder inside it, while a watch
// lives, as the file system reports them: a folder made and removed again
// before the watch ends is named too, which no listing taken before and
// after shows.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "WinHandles.h"

namespace e2e {

class FolderWatch {
 public:
  // Watches `folder` (a full path) and everything inside it for folders made
  // whose paths, from `folder` on, begin with `prefix` ("TQuillpak\\" for
  // those made in that folder of it, even where it does not exist yet);
  // raises std::runtime_error when it cannot.
  FolderWatch(const std::string& folder, const std::string& prefix);
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();

  // Once what was watched has ended: the paths of the folders made
  // meanwhile, from `folder` on, in their order. Raises std::runtime_error when the file
  // system lost count of what changed, so that nothing is ever taken for
  // "none made".
  std::vector<std::string> Finish();

 private:
  void Issue();

  std::string prefix_;
  UniqueHandle folder_;
  UniqueHandle done_;
  OVERLAPPED overlapped_{};
  std::vector<DWORD> buffer_;  // DWORD-aligned, as the records must be
  bool pending_ = false;
};

}  // namespace e2e
