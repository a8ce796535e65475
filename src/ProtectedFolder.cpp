#include "ProtectedFolder.h"

#include <vector>

#include "ChildProcess.h"
#include "SystemLibraries.h"

namespace {

// Owner Administrators; a protected DACL: full control, inherited by files
// and folders inside, for SYSTEM and for Administrators alone.
constexpr wchar_t kProtectedFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr wchar_t kPathDelimiter = L'\\';
constexpr wchar_t kAllEntries[] = L"\\*";
constexpr wchar_t kThisFolder[] = L".";
constexpr wchar_t kParentFolder[] = L"..";
constexpr wchar_t kHexDigits[] = L"0123456789abcdef";
constexpr unsigned kBitsPerHexDigit = 4;
constexpr unsigned char kLowHexDigit = 0x0f;
// 128 bits: a name no one guesses, nor finds by trying.
constexpr size_t kRandomNameBytes = 16;
// Each attempt fails only on a name that already exists; so many in a row
// mean the generator is broken, not unlucky.
constexpr int kFolderAttempts = 8;
// What is read at a time to copy a file.
constexpr DWORD kChunkBytes = 64 * 1024;

// Opens `path` for the check: reading, and sharing only reading, so that the
// file can be neither changed, renamed nor deleted while the handle lives,
// and cannot be opened at all while someone holds it for writing.
UniqueHandle OpenForCheck(const wchar_t* path) {
  return UniqueHandle(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Makes `folder`, a new folder in the launcher's home `home` that only
// administrators can change, named from the system's random generator.
// Never one that exists: a folder of that name may be one that an earlier
// launcher kept for a program still running.
// Kept out of line: the link-time optimiser, which inlines a function called
// once, otherwise draws it and more of the permit into the install sequence,
// and the release grows by 2 KB.
[[gnu::noinline]] TOutcome<> MakeProtectedFolder(const WideString& home, WideString& folder) {
  const UniqueLocalMemory security = ProtectedFolderSecurity();
  if (!security) return Failed(GetLastError());
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), security.get(), FALSE};
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < kFolderAttempts && error == ERROR_ALREADY_EXISTS; ++attempt) {
    unsigned char random[kRandomNameBytes];
    if (!Advapi32::SystemFunction036(random, sizeof(random))) return Failed(ERROR_GEN_FAILURE);
    WideString name = home + kPathDelimiter;
    for (const unsigned char byte : random) {
      name += kHexDigits[byte >> kBitsPerHexDigit];
      name += kHexDigits[byte & kLowHexDigit];
    }
    if (CreateDirectoryW(name.c_str(), &attributes)) {
      folder = name;
      return {};
    }
    error = GetLastError();
  }
  return Failed(error);
}

// Copies exactly `size` bytes of what `from` holds, from where its file
// pointer stands, into the new file `to`; ERROR_SUCCESS, or the error that
// stopped it. The size is the one that was checked: a source that ends
// before it gives ERROR_HANDLE_EOF, and one that has more after it
// ERROR_FILE_INVALID, as a file served by a share or a pipe reached through
// a mount point may, whatever it said its size was.
DWORD CopyThrough(HANDLE from, ULONGLONG size, const WideString& to, TWriteFile write) {
  const UniqueHandle copy(CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!copy) return GetLastError();
  std::vector<char> buffer(kChunkBytes);
  for (ULONGLONG left = size;;) {
    // One byte more than is left, once the rest fits in a chunk: that byte
    // must not come.
    const DWORD wanted = left < kChunkBytes ? static_cast<DWORD>(left) + 1 : kChunkBytes;
    DWORD read = 0;
    if (!ReadFile(from, buffer.data(), wanted, &read, nullptr)) return GetLastError();
    if (read > left) return ERROR_FILE_INVALID;
    if (read == 0) return left == 0 ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
    DWORD written = 0;
    if (!write(copy.get(), buffer.data(), read, &written, nullptr)) return GetLastError();
    if (written != read) return ERROR_WRITE_FAULT;
    left -= read;
  }
}

}  // namespace

UniqueLocalMemory ProtectedFolderSecurity() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!Advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kProtectedFolderSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return UniqueLocalMemory();
  }
  return UniqueLocalMemory(descriptor);
}

TStartPermit::TOwnedFolder::~TOwnedFolder() {
  if (FPath.empty()) return;
  // Read before anything goes: what the children recorded to be moved at
  // restart stays until then.
  const TRestartRecords records = TRestartRecords::Read();
  if (FJob.MayStillRun()) {
    EmptyFolderUntilRestart(FPath, records);
  } else {
    RemoveFolderTree(FPath, records);
  }
}

namespace {

// What the copy makes of a source that is not the bytes that were checked
// (`error`): under an archive pin a refusal, otherwise the error.
TOutcome<TRefusal> NotWhatWasChecked(DWORD error, const TTrustPolicy& policy) {
  if (policy.ArchivePin) return {ERROR_SUCCESS, TRefusal::kArchive};
  return {error};
}

}  // namespace

TStartPermit::TStartPermit(const TJobCalls& jobCalls) : FJob(jobCalls) {}

TOutcome<TRefusal> TStartPermit::Copy(const WideString& path, const WideString& home,
                                      const TTrustPolicy& policy, const TCopyCalls& calls) {
  const UniqueHandle original = OpenForCheck(path.c_str());
  if (!original) return {GetLastError()};
  // Only a file on a volume keeps still while held: a pipe or a device
  // gives what its other end writes.
  if (GetFileType(original.get()) != FILE_TYPE_DISK) {
    return NotWhatWasChecked(ERROR_BAD_FILE_TYPE, policy);
  }
  // Held without sharing writes, the file keeps this size until copied.
  LARGE_INTEGER size{};
  if (!calls.Size(original.get(), &size)) return {GetLastError()};
  const auto bytes = static_cast<ULONGLONG>(size.QuadPart);
  const TRefusal copied = MayCopy(bytes, policy);
  if (copied != TRefusal::kNone) return {ERROR_SUCCESS, copied};
  // The folder is made in the home, so on its volume. Others may take some
  // of the free space before the copy ends: the reserve is room for them.
  ULARGE_INTEGER room{};
  if (!calls.FreeSpace((home + kPathDelimiter).c_str(), nullptr, nullptr, &room)) {
    return {GetLastError()};
  }
  const TRefusal fits = FitsTheDrive(bytes, room.QuadPart);
  if (fits != TRefusal::kNone) return {ERROR_SUCCESS, fits};
  WideString folder;
  const TOutcome<> made = MakeProtectedFolder(home, folder);
  if (!made.Ok()) return {made.Error};
  FFolder.Own(folder);
  FPath = folder + kPathDelimiter + path.substr(ExtractFilePath(path).size());
  const DWORD error = CopyThrough(original.get(), bytes, FPath, calls.Write);
  if (error == ERROR_HANDLE_EOF || error == ERROR_FILE_INVALID) {
    return NotWhatWasChecked(error, policy);
  }
  if (error != ERROR_SUCCESS) return {error};
  // Windows starts no program while a handle that may write its file is
  // open: the copy is held again for reading alone. Between the two, only
  // administrators can reach the folder.
  FFile = OpenForCheck(FPath.c_str());
  if (!FFile) return {GetLastError()};
  return {};
}

TOutcome<TRefusal> TStartPermit::Grant(const WideString& path, const WideString& home,
                                       const TTrustPolicy& policy, const TCopyCalls& calls) {
  const TOutcome<TRefusal> copied = Copy(path, home, policy, calls);
  if (!copied.Ok()) {
    // Refused before the copy, nothing was made; refused during it, what
    // was made is no copy of what was checked.
    FPath.clear();
    return copied;
  }
  return {ERROR_SUCCESS, MayStart(FFile.get(), FPath, policy)};
}

namespace {

// Removes everything in `folder` but what `records` name, recording for
// removal at restart what cannot go now; true when everything went.
bool RemoveFolderContents(const WideString& folder, const TRestartRecords& records) {
  bool removedAll = true;
  WIN32_FIND_DATAW found;
  const UniqueFindHandle search(FindFirstFileW((folder + kAllEntries).c_str(), &found));
  if (search) {
    do {
      const WideString name = found.cFileName;
      if (name == kThisFolder || name == kParentFolder) continue;
      const WideString path = folder + kPathDelimiter + name;
      // The setup's until Windows has moved it at restart.
      if (records.Names(path)) {
        removedAll = false;
        continue;
      }
      const DWORD attributes = found.dwFileAttributes;
      const bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      // A link or junction goes itself; what it points to was never the
      // launcher's.
      if (isFolder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        removedAll = RemoveFolderTree(path, records) && removedAll;
        continue;
      }
      if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      }
      const bool removed =
          isFolder ? RemoveDirectoryW(path.c_str()) != FALSE : DeleteFileW(path.c_str()) != FALSE;
      if (!removed) {
        MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        removedAll = false;
      }
    } while (FindNextFileW(search.get(), &found));
  }
  return removedAll;
}

}  // namespace

bool RemoveFolderTree(const WideString& folder, const TRestartRecords& records) {
  const bool removedAll = RemoveFolderContents(folder, records);
  if (!RemoveDirectoryW(folder.c_str())) {
    // Recorded after what it holds and after the moves that empty it, so
    // that it is empty by its turn.
    MoveFileExW(folder.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    return false;
  }
  return removedAll;
}

void EmptyFolderUntilRestart(const WideString& folder, const TRestartRecords& records) {
  RemoveFolderContents(folder, records);
  MoveFileExW(folder.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}
