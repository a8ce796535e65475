#include "recycle_bin.h"

#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "WinHandles.h"
#include "process_runner.h"
#include "win_util.h"

namespace support {

namespace {

// The recycle bin's columns, numbered alike by Windows and Wine.
constexpr UINT kNameColumn = 0;
constexpr UINT kOriginalLocationColumn = 1;

constexpr char kTrashInfoFolder[] = "info";
constexpr char kTrashFilesFolder[] = "files";
constexpr char kTrashInfoSuffix[] = ".trashinfo";
constexpr char kTrashInfoPath[] = "Path=";
constexpr char kUrlEscape = '%';
constexpr int kHexBase = 16;

template <typename T>
struct ComRelease {
  void operator()(T* object) const { object->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

struct PidlFree {
  void operator()(ITEMIDLIST* pidl) const { CoTaskMemFree(pidl); }
};
using UniquePidl = std::unique_ptr<ITEMIDLIST, PidlFree>;

// COM on this thread while it lives, unless the thread has it already.
class ScopedCom {
 public:
  ScopedCom() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ScopedCom(const ScopedCom&) = delete;
  ScopedCom& operator=(const ScopedCom&) = delete;
  ~ScopedCom() {
    if (initialised_) CoUninitialize();
  }

 private:
  bool initialised_;
};

std::string Detail(IShellFolder2* folder, PCUITEMID_CHILD item, UINT column) {
  SHELLDETAILS details{};
  if (FAILED(folder->GetDetailsOf(item, column, &details))) return {};
  char text[MAX_PATH] = "";
  // Frees the text that the folder allocated, whatever the outcome.
  if (FAILED(StrRetToBufA(&details.str, item, text, sizeof text))) return {};
  return text;
}

// Windows may show a recycled file's name without its extension.
bool CameFrom(const std::string& folder, const std::string& name, const std::string& path) {
  const size_t separator = path.find_last_of('\\');
  if (separator == std::string::npos) return false;
  const std::string file_name = path.substr(separator + 1);
  const std::string stem = file_name.substr(0, file_name.rfind('.'));
  return SamePath(folder, path.substr(0, separator)) &&
         (SamePath(name, file_name) || SamePath(name, stem));
}

// The trash keeps the original Unix path with its unusual bytes written
// as %XX.
std::string UrlDecoded(const std::string& text) {
  std::string decoded;
  for (size_t at = 0; at < text.size(); ++at) {
    const bool escaped = text[at] == kUrlEscape && at + 2 < text.size() &&
                         std::isxdigit(static_cast<unsigned char>(text[at + 1])) &&
                         std::isxdigit(static_cast<unsigned char>(text[at + 2]));
    if (escaped) {
      decoded += static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, kHexBase));
      at += 2;
    } else {
      decoded += text[at];
    }
  }
  return decoded;
}

// The original path that a trash entry's information file names.
std::string TrashedPath(const std::string& info) {
  std::istringstream lines(ReadWhatCanBeRead(info));
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, sizeof kTrashInfoPath - 1, kTrashInfoPath) == 0) {
      return UrlDecoded(line.substr(sizeof kTrashInfoPath - 1));
    }
  }
  return {};
}

// The Unix path of a Windows path, as Wine maps it.
std::string UnixPath(const std::string& path) {
  using WineGetUnixFileName = char*(CDECL*)(const wchar_t*);
  const FARPROC address =
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name");
  if (address == nullptr) throw std::runtime_error("Wine maps no Unix paths here");
  const auto convert = reinterpret_cast<WineGetUnixFileName>(reinterpret_cast<void (*)()>(address));
  const int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(length, L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), length);
  char* unix_path = convert(wide.c_str());
  if (unix_path == nullptr) throw std::runtime_error("no Unix path for " + path);
  std::string result = unix_path;
  HeapFree(GetProcessHeap(), 0, unix_path);
  return result;
}

// The Linux user's trash folder, found the way Wine's recycle bin finds it:
// in the host's XDG data folder when Wine was told one, else below the home
// folder that Wine gives as an NT path (\??\Z:\home\user).
std::string LinuxTrashFolder() {
  const std::string data_home = EnvironmentVariable("WINE_HOST_XDG_DATA_HOME");
  std::string folder;
  if (!data_home.empty() && data_home.front() == '/') {
    folder = "\\\\?\\unix" + data_home + "/Trash";
  } else {
    const std::string home = EnvironmentVariable("WINEHOMEDIR");
    if (home.size() < 2) throw std::runtime_error("Wine names no home folder");
    folder = home + "/.local/share/Trash";
    folder[1] = '\\';  // \??\ becomes \\?\, the same path for the Win32 calls
  }
  std::replace(folder.begin(), folder.end(), '/', '\\');
  return folder;
}

struct TrashEntry {
  std::string info;  // what the trash knows of it
  std::string file;  // the file itself, or a folder
};

std::vector<TrashEntry> TrashEntriesFrom(const std::string& path) {
  std::vector<TrashEntry> entries;
  if (!UnderWine()) return entries;
  const std::string trash = LinuxTrashFolder();
  const std::string original = UnixPath(path);
  const std::string info_folder = JoinPath(trash, kTrashInfoFolder);
  for (const std::string& info : FilesMatching(info_folder, std::string("*") + kTrashInfoSuffix)) {
    if (!SamePath(TrashedPath(info), original)) continue;
    std::string name = info.substr(info_folder.size() + 1);
    name.resize(name.size() - (sizeof kTrashInfoSuffix - 1));
    entries.push_back({info, JoinPath(JoinPath(trash, kTrashFilesFolder), name)});
  }
  return entries;
}

void RemoveTrashed(const std::string& path) {
  for (const TrashEntry& entry : TrashEntriesFrom(path)) {
    RemovePath(entry.file);
    RemovePath(entry.info);
  }
}

}  // namespace

std::vector<std::string> RecycledFrom(const std::string& path) {
  const ScopedCom com;
  IShellFolder* desktop_pointer = nullptr;
  if (FAILED(SHGetDesktopFolder(&desktop_pointer))) throw std::runtime_error("no desktop folder");
  const ComPtr<IShellFolder> desktop(desktop_pointer);
  LPITEMIDLIST bin_pointer = nullptr;
  if (FAILED(SHGetFolderLocation(nullptr, CSIDL_BITBUCKET, nullptr, 0, &bin_pointer))) {
    throw std::runtime_error("no recycle bin");
  }
  const UniquePidl bin(bin_pointer);
  IShellFolder2* recycled_pointer = nullptr;
  if (FAILED(desktop->BindToObject(bin.get(), nullptr, IID_PPV_ARGS(&recycled_pointer)))) {
    throw std::runtime_error("cannot open the recycle bin");
  }
  const ComPtr<IShellFolder2> recycled(recycled_pointer);
  IEnumIDList* items_pointer = nullptr;
  const HRESULT listed = recycled->EnumObjects(
      nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN, &items_pointer);
  if (FAILED(listed)) throw std::runtime_error("cannot list the recycle bin");
  std::vector<std::string> found;
  if (items_pointer == nullptr) return found;  // S_FALSE: nothing to list
  const ComPtr<IEnumIDList> items(items_pointer);
  for (LPITEMIDLIST item_pointer = nullptr; items->Next(1, &item_pointer, nullptr) == S_OK;) {
    const UniquePidl item(item_pointer);
    const std::string name = Detail(recycled.get(), item.get(), kNameColumn);
    const std::string folder = Detail(recycled.get(), item.get(), kOriginalLocationColumn);
    if (CameFrom(folder, name, path)) found.push_back(name + " from " + folder);
  }
  return found;
}

std::vector<std::string> TrashedFrom(const std::string& path) {
  std::vector<std::string> found;
  for (const TrashEntry& entry : TrashEntriesFrom(path)) {
    found.push_back(entry.file + " (" + entry.info + ")");
  }
  return found;
}

ScopedTrashSweep::ScopedTrashSweep(std::string path) : path_(std::move(path)) {
  RemoveTrashed(path_);
}

ScopedTrashSweep::~ScopedTrashSweep() {
  // What keeps the sweep from working was reported when it was made.
  try {
    RemoveTrashed(path_);
  } catch (const std::exception&) {
  }
}

}  // namespace support
