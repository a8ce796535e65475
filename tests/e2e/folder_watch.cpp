#include "folder_watch.h"

#include <stdexcept>

#include "win_util.h"

namespace e2e {
namespace {

using support::LastErrorText;
using support::Narrow;
using support::Widen;

// Room for far more changes than a run makes in the folder: the system
// keeps what changes between two reads in a buffer of this size, and drops
// all of it when it overflows.
constexpr DWORD kBufferBytes = 64 * 1024;
// How long the last changes may take to arrive once the run has ended.
constexpr DWORD kSettleMs = 500;

}  // namespace

FolderWatch::FolderWatch(const std::string& folder, const std::string& prefix)
    : prefix_(prefix),
      folder_(CreateFileW(Widen(folder).c_str(), FILE_LIST_DIRECTORY,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                          nullptr)),
      done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      buffer_(kBufferBytes / sizeof(DWORD)) {
  if (!folder_ || !done_) {
    throw std::runtime_error("cannot watch " + folder + ": " + LastErrorText());
  }
  Issue();
}

FolderWatch::~FolderWatch() {
  if (!pending_) return;
  CancelIo(folder_.get());
  DWORD ignored = 0;
  GetOverlappedResult(folder_.get(), &overlapped_, &ignored, TRUE);
}

void FolderWatch::Issue() {
  overlapped_ = OVERLAPPED{};
  overlapped_.hEvent = done_.get();
  ResetEvent(done_.get());
  if (!ReadDirectoryChangesW(folder_.get(), buffer_.data(), kBufferBytes, TRUE,
                             FILE_NOTIFY_CHANGE_DIR_NAME, nullptr, &overlapped_, nullptr)) {
    throw std::runtime_error("cannot watch the folder: " + LastErrorText());
  }
  pending_ = true;
}

std::vector<std::string> FolderWatch::Finish() {
  std::vector<std::string> made;
  while (WaitForSingleObject(done_.get(), kSettleMs) == WAIT_OBJECT_0) {
    DWORD bytes = 0;
    pending_ = false;
    if (!GetOverlappedResult(folder_.get(), &overlapped_, &bytes, FALSE)) {
      throw std::runtime_error("the folder's watch failed: " + LastErrorText());
    }
    if (bytes == 0) throw std::runtime_error("the folder's watch lost count of its changes");
    const BYTE* at = reinterpret_cast<const BYTE*>(buffer_.data());
    for (;;) {
      const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
      const std::string name = Narrow(
          std::wstring(record->FileName, record->FileNameLength / sizeof(record->FileName[0])));
      if ((record->Action == FILE_ACTION_ADDED || record->Action == FILE_ACTION_RENAMED_NEW_NAME) &&
          name.rfind(prefix_, 0) == 0) {
        made.push_back(name);
      }
      if (record->NextEntryOffset == 0) break;
      at += record->NextEntryOffset;
    }
    Issue();
  }
  return made;
}

}  // namespace e2e
