#include "RestartRecords.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "SystemLibraries.h"
#include "WinHandles.h"

namespace {

constexpr wchar_t kSessionManagerKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const wchar_t* kRecordValues[] = {L"PendingFileRenameOperations",
                                            L"PendingFileRenameOperations2"};
// What Windows puts in front of each path it records: the native form, or
// the Win32 form that skips parsing.
constexpr const wchar_t* kPathPrefixes[] = {L"\\??\\", L"\\\\?\\"};
constexpr wchar_t kPathDelimiter = L'\\';
// A value may grow between asking its size and reading it, as other
// programs record theirs; so many tries in a row mean it will not settle.
constexpr int kReadAttempts = 4;

struct TSessionKeyTraits {
  using Type = HKEY;
  static Type Empty() { return nullptr; }
  static bool Valid(Type key) { return key != nullptr; }
  static void Close(Type key) { Advapi32::RegCloseKey(key); }
};
using TSessionKey = TUniqueResource<TSessionKeyTraits>;

WideString WithoutPrefix(WideString path) {
  for (const wchar_t* prefix : kPathPrefixes) {
    const size_t length = std::char_traits<wchar_t>::length(prefix);
    if (path.compare(0, length, prefix) == 0) return path.substr(length);
  }
  return path;
}

// The long form of `path` where it exists, so that a source recorded by
// its short name is still known; as it is otherwise.
WideString LongForm(const WideString& path) {
  const DWORD size = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (size == 0) return path;
  std::vector<wchar_t> longPath(size);
  const DWORD length = GetLongPathNameW(path.c_str(), longPath.data(), size);
  if (length == 0 || length >= size) return path;
  return WideString(longPath.data(), length);
}

bool SameText(const wchar_t* a, size_t aLength, const wchar_t* b, size_t bLength) {
  return CompareStringOrdinal(a, static_cast<int>(aLength), b, static_cast<int>(bLength), TRUE) ==
         CSTR_EQUAL;
}

// Whether `inner` lies inside the folder `outer`, at any depth.
bool Inside(const WideString& inner, const WideString& outer) {
  return inner.size() > outer.size() && inner[outer.size()] == kPathDelimiter &&
         SameText(inner.data(), outer.size(), outer.data(), outer.size());
}

bool Same(const WideString& a, const WideString& b) {
  return SameText(a.data(), a.size(), b.data(), b.size());
}

// The data of the value `name`: ERROR_SUCCESS with its sources added to
// `sources`, ERROR_FILE_NOT_FOUND when there is no such value, or why it
// could not be read.
LONG ReadValue(HKEY key, const wchar_t* name, TQueryValue query, std::vector<WideString>& sources) {
  std::vector<BYTE> data;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    DWORD type = REG_NONE;
    DWORD size = static_cast<DWORD>(data.size());
    const LONG result =
        query(key, name, nullptr, &type, data.empty() ? nullptr : data.data(), &size);
    if (result == ERROR_MORE_DATA || (result == ERROR_SUCCESS && data.empty() && size != 0)) {
      data.resize(size);
      continue;
    }
    if (result != ERROR_SUCCESS) return result;
    if (type != REG_MULTI_SZ) return ERROR_INVALID_DATATYPE;
    data.resize(size);
    const auto* text = reinterpret_cast<const wchar_t*>(data.data());
    const std::vector<WideString> named = RestartRecordSources(text, data.size() / sizeof(wchar_t));
    std::transform(named.begin(), named.end(), std::back_inserter(sources), LongForm);
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

}  // namespace

std::vector<WideString> RestartRecordSources(const wchar_t* data, size_t length) {
  std::vector<WideString> texts;
  const wchar_t* const end = data + length;
  for (const wchar_t* at = data; at < end;) {
    const wchar_t* const textEnd = std::find(at, end, L'\0');
    texts.emplace_back(at, textEnd);
    at = textEnd + 1;
  }
  std::vector<WideString> sources;
  for (size_t at = 0; at < texts.size(); at += 2) {
    // The empty text that ends the row, where no target is due.
    if (at + 1 == texts.size() && texts[at].empty()) break;
    if (!texts[at].empty()) sources.push_back(WithoutPrefix(std::move(texts[at])));
  }
  return sources;
}

TRestartRecords::TRestartRecords(bool readable, std::vector<WideString> sources)
    : FReadable(readable), FSources(std::move(sources)) {}

TRestartRecords TRestartRecords::Read(TQueryValue query) {
  if (!query) query = Advapi32::RegQueryValueExW;
  TSessionKey key;
  if (Advapi32::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE,
                              key.put()) != ERROR_SUCCESS) {
    return Unreadable();
  }
  std::vector<WideString> sources;
  for (const wchar_t* name : kRecordValues) {
    const LONG result = ReadValue(key.get(), name, query, sources);
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return Unreadable();
  }
  return Naming(std::move(sources));
}

TRestartRecords TRestartRecords::Naming(std::vector<WideString> sources) {
  return TRestartRecords(true, std::move(sources));
}

TRestartRecords TRestartRecords::Unreadable() { return TRestartRecords(false, {}); }

bool TRestartRecords::Names(const WideString& path) const {
  if (!FReadable) return true;
  return std::any_of(FSources.begin(), FSources.end(), [&](const WideString& source) {
    return Same(path, source) || Inside(path, source);
  });
}
