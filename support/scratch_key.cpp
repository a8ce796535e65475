// Apart from the other helpers, so that a program that uses none of the
// registry does not import ADVAPI32 for them.
#include <utility>

#include "win_util.h"

namespace support {

namespace {
constexpr char kSoftware[] = "SOFTWARE";
}  // namespace

ScratchKey::ScratchKey(HKEY root, std::string name, REGSAM view)
    : root_(root), name_(std::move(name)), view_(view) {
  Remove();
}

ScratchKey::~ScratchKey() { Remove(); }

UniqueRegKey ScratchKey::Create(const std::string& sub_path) const {
  std::string path = std::string(kSoftware) + "\\" + name_;
  if (!sub_path.empty()) path += "\\" + sub_path;
  UniqueRegKey key;
  if (RegCreateKeyExA(root_, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view_, nullptr,
                      key.put(), nullptr) != ERROR_SUCCESS) {
    return UniqueRegKey();
  }
  return key;
}

void ScratchKey::Remove() const {
  UniqueRegKey software;
  if (RegOpenKeyExA(root_, kSoftware, 0, KEY_ALL_ACCESS | view_, software.put()) == ERROR_SUCCESS) {
    RegDeleteTreeA(software.get(), name_.c_str());
  }
}

}  // namespace support
