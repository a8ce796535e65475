// What run-tests.exe changes on the machine for a run and puts back after
// it: the registry keys the tests write, the authorities they need trusted,
// the drive letter of a fixture, and what the tests leave in the Windows
// folders. Each owner puts back what it changed when Restore() is called or
// when it goes; Restore() may be called from the console's control handler
// while the owner is in use elsewhere only under the caller's own lock.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <utility>
#include <vector>

namespace kit {

// A registry key with everything below it, as read.
struct KeyContent {
  struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    bool operator==(const Value& other) const {
      return name == other.name && type == other.type && data == other.data;
    }
  };
  std::vector<Value> values;
  std::vector<std::pair<std::wstring, KeyContent>> keys;
  bool operator==(const KeyContent& other) const {
    return values == other.values && keys == other.keys;
  }
};

// The keys `paths` under `root` in both registry views, as they stand now;
// Restore() makes them so again: removed where they did not exist, written
// back whole where they changed, untouched where they did not.
class SavedKeys {
 public:
  SavedKeys(const std::vector<std::pair<HKEY, std::wstring>>& keys);
  SavedKeys(const SavedKeys&) = delete;
  SavedKeys& operator=(const SavedKeys&) = delete;
  ~SavedKeys() { Restore(); }
  // Writes what it could not put back to `problems`.
  void Restore(std::vector<std::string>* problems = nullptr);

 private:
  struct Saved {
    HKEY root;
    std::wstring path;
    REGSAM view;
    bool existed;
    KeyContent content;
  };
  std::vector<Saved> saved_;
  bool restored_ = false;
};

// Certificates (DER) added to the local machine's root store for the run
// and removed again; one that the store already held stays.
class TrustedRoots {
 public:
  TrustedRoots();
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;
  ~TrustedRoots() { Restore(); }
  // Throws std::runtime_error when the store refuses it.
  void Add(const std::vector<BYTE>& der, const std::string& name);
  void Restore(std::vector<std::string>* problems = nullptr);

 private:
  HCERTSTORE store_ = nullptr;
  std::vector<PCCERT_CONTEXT> added_;
};

// A drive letter that names a folder for the run. Where the letter already
// reaches the folder it stays as it is; where another drive holds it, the
// mapping is refused (Mapped() false, Why() says why).
class DriveMapping {
 public:
  DriveMapping(const std::wstring& letter, const std::wstring& folder);
  DriveMapping(const DriveMapping&) = delete;
  DriveMapping& operator=(const DriveMapping&) = delete;
  ~DriveMapping() { Restore(); }
  bool Mapped() const { return mapped_; }
  const std::string& Why() const { return why_; }
  void Restore();

 private:
  std::wstring device_;
  std::wstring folder_;
  bool mapped_ = false;
  bool defined_here_ = false;
  std::string why_;
};

// The entries of the folders as they stand now; Restore() removes what
// appeared in them since and tells which.
class NewEntries {
 public:
  explicit NewEntries(std::vector<std::wstring> folders);
  std::vector<std::wstring> Restore();

 private:
  std::vector<std::pair<std::wstring, std::vector<std::wstring>>> before_;
};

// Removes a file or a folder with everything in it; true when nothing is
// left there.
bool RemoveTree(const std::wstring& path);

std::wstring FromUtf8(const std::string& text);
std::string ToUtf8(const std::wstring& text);
std::string ErrorText(DWORD error);

}  // namespace kit
