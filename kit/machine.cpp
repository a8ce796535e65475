/*
 * Records parts of the machine's state and undoes later changes to them through Win32 calls.
 * Registry keys are read into sorted KeyContent trees, compared with a second reading at restore
 * time, and deleted and rewritten only when the two differ. Certificates and drive letters are
 * undone from a note of what the object itself added, while folders are undone by comparing two
 * listings and handing the new names to RemoveTree. The snapshots must therefore be taken before
 * the tests start. The registry, certificate and drive owners each keep a flag or a cleared
 * member, so a destructor that follows an explicit Restore() does nothing more.
 */
#include "machine.h"

#include <algorithm>
#include <stdexcept>

#include "WinHandles.h"

namespace kit {

namespace {

// On 64-bit Windows, parts of the registry exist twice, once for 64-bit and once for 32-bit
// programs, so one path can name two different keys. Each path is saved and restored once for each
// view.
constexpr REGSAM kViews[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};
constexpr wchar_t kRootStore[] = L"Root";
constexpr wchar_t kProbePrefix[] = L"run-tests-probe-";
constexpr wchar_t kAllEntries[] = L"*";

// Reads the whole tree by recursion and throws on the first entry it cannot read, so a caller
// never gets a partial snapshot. The buffers are sized from the longest lengths that the key
// reports for itself.
KeyContent ReadKey(HKEY key) {
  KeyContent content;
  DWORD subkeys = 0, longest_subkey = 0, values = 0, longest_name = 0, longest_data = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &longest_subkey, nullptr, &values,
                       &longest_name, &longest_data, nullptr, nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot read a registry key");
  }
  for (DWORD i = 0; i < values; ++i) {
    // The reported longest name leaves out the terminating null, but the enumeration call needs
    // room for it. A longest name of 5 gives a buffer of 6, and the call then returns the length
    // without the null, to which the name is cut.
    std::wstring name(longest_name + 1, L'\0');
    KeyContent::Value value;
    value.data.resize(longest_data);
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD data_length = static_cast<DWORD>(value.data.size());
    if (RegEnumValueW(key, i, name.data(), &name_length, nullptr, &value.type, value.data.data(),
                      &data_length) != ERROR_SUCCESS) {
      throw std::runtime_error("cannot read a registry value");
    }
    name.resize(name_length);
    value.name = name;
    value.data.resize(data_length);
    content.values.push_back(std::move(value));
  }
  for (DWORD i = 0; i < subkeys; ++i) {
    std::wstring name(longest_subkey + 1, L'\0');
    DWORD name_length = static_cast<DWORD>(name.size());
    if (RegEnumKeyExW(key, i, name.data(), &name_length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      throw std::runtime_error("cannot read a registry key's subkeys");
    }
    name.resize(name_length);
    UniqueRegKey subkey;
    if (RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, subkey.put()) != ERROR_SUCCESS) {
      throw std::runtime_error("cannot open a registry subkey");
    }
    content.keys.emplace_back(name, ReadKey(subkey.get()));
  }
  // KeyContent compares its vectors element by element, and the registry promises no enumeration
  // order. Sorting both lists makes two readings of an unchanged key compare equal.
  std::sort(content.values.begin(), content.values.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::sort(content.keys.begin(), content.keys.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return content;
}

// Whether the key exists; its content in `content` when it does.
bool ReadKey(HKEY root, const std::wstring& path, REGSAM view, KeyContent* content) {
  UniqueRegKey key;
  const LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, key.put());
  // Only a missing key counts as absent. Any other failure throws, because a key recorded as
  // absent would be deleted by SavedKeys::Restore().
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) throw std::runtime_error("cannot open " + ToUtf8(path));
  *content = ReadKey(key.get());
  return true;
}

// Adds and overwrites but removes nothing, so SavedKeys::Restore() deletes the old key before
// calling this. The data goes back as the raw bytes and type that were read, which keeps string
// terminators exactly as they were.
void WriteKey(HKEY key, const KeyContent& content) {
  for (const auto& value : content.values) {
    RegSetValueExW(key, value.name.c_str(), 0, value.type, value.data.data(),
                   static_cast<DWORD>(value.data.size()));
  }
  for (const auto& [name, sub] : content.keys) {
    UniqueRegKey subkey;
    if (RegCreateKeyExW(key, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, subkey.put(), nullptr) == ERROR_SUCCESS) {
      WriteKey(subkey.get(), sub);
    }
  }
}

// Removes root\path with all below it in the view; true when it is gone.
bool DeleteKey(HKEY root, const std::wstring& path, REGSAM view) {
  // The delete calls want an open parent and a child name. For example, SOFTWARE\Abc splits into
  // SOFTWARE and Abc; a path without a backslash has an empty parent path, which opens the root
  // itself.
  const size_t slash = path.rfind(L'\\');
  UniqueRegKey parent;
  const std::wstring parent_path = slash == std::wstring::npos ? L"" : path.substr(0, slash);
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  if (RegOpenKeyExW(root, parent_path.c_str(), 0, KEY_ALL_ACCESS | view, parent.put()) !=
      ERROR_SUCCESS) {
    return false;
  }
  const LSTATUS status = RegDeleteTreeW(parent.get(), name.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return false;
  // RegDeleteTree empties the key; the key itself goes with RegDeleteKeyEx.
  const LSTATUS removed = RegDeleteKeyExW(parent.get(), name.c_str(), view, 0);
  // A key that is already gone is the wanted result, so not found counts as success here and for
  // the tree deletion above.
  return removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND;
}

std::wstring ViewName(REGSAM view) {
  return view == KEY_WOW64_32KEY ? L" (32-bit view)" : L" (64-bit view)";
}

// Returns the names sorted, which the binary search in NewEntries::Restore() relies on. The list
// is complete and the search finished before the caller deletes anything, so removals cannot
// disturb the enumeration. A folder that cannot be listed gives an empty list.
std::vector<std::wstring> Entries(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  UniqueFindHandle find(FindFirstFileW((folder + L"\\" + kAllEntries).c_str(), &found));
  if (!find) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find.get(), &found));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::wstring FromUtf8(const std::string& text) {
  // The conversion call rejects a length of zero, so empty text is answered here. Otherwise the
  // first call only measures and the second fills the buffer. Passing the explicit size keeps
  // embedded nulls and adds no terminator to the result.
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(length, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(length, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length,
                      nullptr, nullptr);
  return narrow;
}

std::string ErrorText(DWORD error) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address here,
  // hence the cast below and the LocalFree. If the lookup fails the pointer stays null, which
  // LocalFree accepts, and the result is just the number, such as "error 5".
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length > 0 ? std::wstring(text, length) : std::wstring();
  LocalFree(text);
  // System messages end in a line break, which would split the one-line problem reports.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.pop_back();
  }
  return "error " + std::to_string(error) + (message.empty() ? "" : ": " + ToUtf8(message));
}

// Stores two entries for each key, one for each view, including keys that do not exist yet:
// existed set to false is what later tells Restore() to remove them. Throws if a key is there but
// cannot be read.
SavedKeys::SavedKeys(const std::vector<std::pair<HKEY, std::wstring>>& keys) {
  for (const auto& [root, path] : keys) {
    for (const REGSAM view : kViews) {
      Saved saved{root, path, view, false, {}};
      saved.existed = ReadKey(root, path, view, &saved.content);
      saved_.push_back(std::move(saved));
    }
  }
}

void SavedKeys::Restore(std::vector<std::string>* problems) {
  if (restored_) return;
  // Set before the work starts, so the destructor does not repeat an explicit restore, even one
  // that reported problems.
  restored_ = true;
  for (const Saved& saved : saved_) {
    KeyContent now;
    bool exists = false;
    try {
      exists = ReadKey(saved.root, saved.path, saved.view, &now);
    } catch (const std::exception&) {
      exists = true;  // unreadable: written back below
    }
    // Skips a key that is absent now as it was before, or present with equal content. Otherwise
    // the key is deleted, and it is created and filled again only if it existed at the start; a
    // key the tests made is thus just removed.
    if (exists == saved.existed && (!exists || now == saved.content)) continue;
    bool done = DeleteKey(saved.root, saved.path, saved.view);
    if (done && saved.existed) {
      UniqueRegKey key;
      done = RegCreateKeyExW(saved.root, saved.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS | saved.view, nullptr, key.put(),
                             nullptr) == ERROR_SUCCESS;
      if (done) WriteKey(key.get(), saved.content);
    }
    if (!done && problems != nullptr) {
      problems->push_back("cannot put back the registry key " +
                          ToUtf8(saved.path + ViewName(saved.view)));
    }
  }
}

TrustedRoots::TrustedRoots() {
  store_ =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, kRootStore);
  if (store_ == nullptr) {
    throw std::runtime_error("cannot open the local machine's root store: " +
                             ErrorText(GetLastError()));
  }
}

void TrustedRoots::Add(const std::vector<BYTE>& der, const std::string& name) {
  PCCERT_CONTEXT added = nullptr;
  // CERT_STORE_ADD_NEW refuses a certificate that the store already holds instead of replacing it.
  // So added_ lists only certificates this object put there, and Restore() cannot remove one the
  // machine already trusted.
  if (CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW,
                                       &added)) {
    added_.push_back(added);
    return;
  }
  const DWORD error = GetLastError();
  if (error == static_cast<DWORD>(CRYPT_E_EXISTS)) return;  // trusted before: not ours
  throw std::runtime_error("cannot add " + name +
                           " to the local machine's root store: " + ErrorText(error));
}

void TrustedRoots::Restore(std::vector<std::string>* problems) {
  for (PCCERT_CONTEXT added : added_) {
    // CertDeleteCertificateFromStore frees the context it is given, even
    // when it fails.
    if (!CertDeleteCertificateFromStore(added) && problems != nullptr) {
      problems->push_back("cannot remove a root certificate: " + ErrorText(GetLastError()));
    }
  }
  // The contexts were freed by the deletions above, so the pointers must be dropped and not used
  // again. With the list empty and store_ null, a second call has nothing to do.
  added_.clear();
  if (store_ != nullptr) CertCloseStore(store_, 0);
  store_ = nullptr;
}

namespace {

// Whether a file made through `device`'s root shows up in `folder`.
bool Reaches(const std::wstring& device, const std::wstring& folder) {
  // The process id keeps runs that go on at the same time from using each other's probe file.
  const std::wstring name = kProbePrefix + std::to_wstring(GetCurrentProcessId());
  const std::wstring through = device + L"\\" + name;
  UniqueHandle file(CreateFileW(through.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  // The file was opened without sharing, so it must be closed before DeleteFileW can remove it.
  file.reset();
  const bool seen = GetFileAttributesW((folder + L"\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
  DeleteFileW(through.c_str());
  return seen;
}

}  // namespace

DriveMapping::DriveMapping(const std::wstring& letter, const std::wstring& folder)
    : device_(letter + L":"), folder_(folder) {
  // The result is not checked because the folder may already exist; if it could not be made, the
  // probe in Reaches fails.
  CreateDirectoryW(folder_.c_str(), nullptr);
  if (Reaches(device_, folder_)) {
    mapped_ = true;
    return;
  }
  // DRIVE_NO_ROOT_DIR means that nothing answers at this letter. Any other type means the letter
  // leads somewhere else, since the probe has just shown that it does not reach the folder.
  if (GetDriveTypeW((device_ + L"\\").c_str()) != DRIVE_NO_ROOT_DIR) {
    why_ = "drive " + ToUtf8(device_) + " is taken on this machine";
    return;
  }
  if (!DefineDosDeviceW(0, device_.c_str(), folder_.c_str())) {
    why_ = "cannot map drive " + ToUtf8(device_) + ": " + ErrorText(GetLastError());
    return;
  }
  // Set before the second probe, because Restore() acts only on a mapping made here and must be
  // able to withdraw one that fails the probe.
  defined_here_ = true;
  mapped_ = Reaches(device_, folder_);
  if (!mapped_) {
    why_ = "drive " + ToUtf8(device_) + " was mapped but does not reach " + ToUtf8(folder_);
    Restore();
  }
}

void DriveMapping::Restore() {
  if (!defined_here_) return;
  defined_here_ = false;
  // The exact match limits the removal to the definition that points at folder_, leaving any other
  // definition of the letter in place.
  DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, device_.c_str(),
                   folder_.c_str());
}

NewEntries::NewEntries(std::vector<std::wstring> folders) {
  for (auto& folder : folders) {
    if (folder.empty()) continue;  // no such folder on this Windows
    std::vector<std::wstring> names = Entries(folder);
    before_.emplace_back(std::move(folder), std::move(names));
  }
}

std::vector<std::wstring> NewEntries::Restore() {
  std::vector<std::wstring> removed;
  for (const auto& [folder, before] : before_) {
    // Compares only the names directly in each folder. A new file inside a subfolder that was
    // there before is not noticed, nor is a changed file.
    for (const std::wstring& name : Entries(folder)) {
      if (std::binary_search(before.begin(), before.end(), name)) continue;
      const std::wstring path = folder + L"\\" + name;
      if (RemoveTree(path)) removed.push_back(path);
    }
  }
  return removed;
}

bool RemoveTree(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  // Clears the read-only attribute, which would make the deletion fail. The checks below use the
  // attributes read before this call, so they still see the folder and link bits.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  // A link to a folder goes by itself; what it points at stays.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // The results for the children are not needed: if one stays, RemoveDirectoryW fails on the
    // non-empty folder and this call returns false.
    for (const std::wstring& name : Entries(path)) RemoveTree(path + L"\\" + name);
    return RemoveDirectoryW(path.c_str()) != 0;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(path.c_str()) != 0;
  return DeleteFileW(path.c_str()) != 0;
}

}  // namespace kit
