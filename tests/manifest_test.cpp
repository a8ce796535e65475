// The launcher's embedded manifest, read back through the activation-context
// API: the way Windows reads it when it starts the launcher, decides on the
// elevation prompt and binds the DLLs that the manifest names.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "WinHandles.h"
#include "manifest_test_settings.h"
#include "win_util.h"

namespace {

// CreateActCtxW reports failure with INVALID_HANDLE_VALUE and not with null, so that value is both
// the empty state and the one that Valid turns down. A test against null would take a failed
// creation for a context.
struct TActCtxTraits {
  using Type = HANDLE;
  static Type Empty() { return INVALID_HANDLE_VALUE; }
  static bool Valid(Type context) { return context != INVALID_HANDLE_VALUE; }
  // Gives back the reference that CreateActCtxW handed out with the handle.
  static void Close(Type context) { ReleaseActCtx(context); }
};
using UniqueActCtx = TUniqueResource<TActCtxTraits>;

// The namespaces of the application settings that are read here.
constexpr wchar_t kSettings2005[] = L"http://schemas.microsoft.com/SMI/2005/WindowsSettings";
constexpr wchar_t kSettings2016[] = L"http://schemas.microsoft.com/SMI/2016/WindowsSettings";
constexpr wchar_t kSettings2019[] = L"http://schemas.microsoft.com/SMI/2019/WindowsSettings";

constexpr wchar_t kCommonControlsName[] = L"Microsoft.Windows.Common-Controls";
// Compared as a prefix, since the last two parts of the version depend on the copy that the system
// binds. The closing dot keeps a version such as 6.01 from matching.
constexpr wchar_t kCommonControlsMajorMinor[] = L"6.0.";
constexpr wchar_t kCommonControlsKeyToken[] = L"6595b64144ccf1df";
#ifdef _WIN64
constexpr wchar_t kOwnArchitecture[] = L"amd64";
#else
constexpr wchar_t kOwnArchitecture[] = L"x86";
#endif

// A length of -1 makes Windows count the terminating null too: "abc" gives 4, the string is filled
// with 4 characters, and the last resize cuts it to 3. Text that cannot be converted comes back
// empty.
std::wstring Wide(const std::string& text) {
  const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), length);
  wide.resize(static_cast<std::size_t>(length) - 1);
  return wide;
}

// For failure messages.
std::string Narrow(const std::wstring& text) {
  // UTF-8 can hold whatever the manifest holds, where the ANSI code page might replace characters.
  // The length counts the null here as well, hence the cut by one at the end.
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, narrow.data(), length, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(length) - 1);
  return narrow;
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  // _wcsicmp stops at the first null, so the sizes are compared first; otherwise text behind an
  // embedded null would go unnoticed.
  return a.size() == b.size() && _wcsicmp(a.c_str(), b.c_str()) == 0;
}

// What QueryActCtxW gives for `info_class`, in a buffer of the size that it
// asks for; empty, with the failure recorded, when it gives nothing.
std::vector<BYTE> QueryContext(HANDLE context, ULONG info_class, PVOID sub_instance = nullptr) {
  SIZE_T size = 0;
  // This call has no buffer and is expected to fail; its result is ignored because only the size
  // matters. `sub_instance` points to an assembly's index for the class that asks about one
  // assembly, and stays null for the others.
  QueryActCtxW(0, context, sub_instance, info_class, nullptr, 0, &size);
  if (size == 0) {
    ADD_FAILURE() << "QueryActCtxW(" << info_class
                  << ") reports no size: " << support::LastErrorText();
    return {};
  }
  std::vector<BYTE> buffer(size);
  if (!QueryActCtxW(0, context, sub_instance, info_class, buffer.data(), buffer.size(), &size)) {
    ADD_FAILURE() << "QueryActCtxW(" << info_class << "): " << support::LastErrorText();
    return {};
  }
  // Shrinking a vector does not move its storage. That matters because some of the structures
  // returned hold pointers into this same buffer, which must also outlive every use of them.
  buffer.resize(size);
  return buffer;
}

// Newer Windows, and Wine, give each compatibility element the highest
// version tested as well; older Windows, and this toolchain's header, do not.
// Which of the two came back follows from the size.
struct TCompatibilityElementWithVersion {
  // The version's alignment of 8 makes this element 32 bytes, against 20 for the header's own.
  // Five elements thus take 8 + 5 * 32 = 168 bytes in this layout and 4 + 5 * 20 = 104 in the
  // other.
  GUID Id;
  ACTCTX_COMPATIBILITY_ELEMENT_TYPE Type;
  ULONGLONG MaxVersionTested;
};

template <typename Element>
bool ReadCompatibilityElements(const std::vector<BYTE>& buffer, DWORD count,
                               std::vector<GUID>& operating_systems) {
  // The element count, then the elements at their own alignment.
  const std::size_t first =
      (sizeof(DWORD) + alignof(Element) - 1) / alignof(Element) * alignof(Element);
  // A wrong size is turned down before anything is appended, so the caller can try the other
  // layout with the same, still untouched list.
  if (buffer.size() != first + count * sizeof(Element)) return false;
  for (DWORD i = 0; i < count; ++i) {
    Element element;
    // Copied out, so that reading does not depend on how the bytes are aligned in the buffer.
    std::memcpy(&element, buffer.data() + first + i * sizeof(Element), sizeof(Element));
    // The same list can carry elements of other types, which say nothing about a Windows version.
    if (element.Type == ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) {
      operating_systems.push_back(element.Id);
    }
  }
  return true;
}

// The Windows versions that the context's compatibility information
// declares supported.
std::vector<GUID> SupportedWindows(HANDLE context) {
  const std::vector<BYTE> buffer =
      QueryContext(context, CompatibilityInformationInActivationContext);
  std::vector<GUID> operating_systems;
  // An empty buffer means that QueryContext has already recorded the failure.
  if (buffer.size() < sizeof(DWORD)) return operating_systems;
  DWORD count = 0;
  std::memcpy(&count, buffer.data(), sizeof(count));
  // For no count do the two layouts have the same size, so at most one of these calls fills the
  // list.
  if (!ReadCompatibilityElements<COMPATIBILITY_CONTEXT_ELEMENT>(buffer, count, operating_systems) &&
      !ReadCompatibilityElements<TCompatibilityElementWithVersion>(buffer, count,
                                                                   operating_systems)) {
    ADD_FAILURE() << count << " compatibility elements in " << buffer.size()
                  << " bytes, in neither layout";
  }
  return operating_systems;
}

// An application setting's value, and the error when there is none.
struct TSetting {
  bool found = false;
  std::wstring value;
  DWORD error = ERROR_SUCCESS;
};

TSetting QuerySetting(HANDLE context, const wchar_t* name_space, const wchar_t* name) {
  TSetting setting;
  wchar_t buffer[MAX_PATH] = {};
  SIZE_T written = 0;
  // Any failure leaves `found` false, including a value too long for the buffer. A test that
  // expects a setting to be absent must therefore look at the error too.
  setting.found = QueryActCtxSettingsW(0, context, name_space, name, buffer, std::size(buffer),
                                       &written) != FALSE;
  if (setting.found) {
    setting.value = buffer;
  } else {
    // Read straight after the failed query, before another call can replace it.
    setting.error = GetLastError();
  }
  return setting;
}

// An encoded assembly identity, `name,attribute="value",...`, taken apart.
struct TAssemblyIdentity {
  std::wstring name;
  std::map<std::wstring, std::wstring> attributes;  // attribute names in lower case
};

TAssemblyIdentity ParseIdentity(const std::wstring& encoded) {
  TAssemblyIdentity identity;
  std::size_t position = encoded.find(L',');
  // Without a comma the position is npos, and the whole text becomes the name.
  identity.name = encoded.substr(0, position);
  while (position != std::wstring::npos) {
    const std::size_t equals = encoded.find(L'=', position);
    if (equals == std::wstring::npos) break;
    std::wstring key = encoded.substr(position + 1, equals - position - 1);
    for (wchar_t& c : key) c = static_cast<wchar_t>(std::towlower(c));
    std::size_t end = equals + 1;
    std::wstring value;
    if (end < encoded.size() && encoded[end] == L'"') {
      // A quoted value runs to its closing quote, so a comma inside it does not end it. If that
      // quote is missing, substr takes the rest of the text and the loop ends.
      const std::size_t close = encoded.find(L'"', end + 1);
      value = encoded.substr(end + 1, close - end - 1);
      end = close == std::wstring::npos ? close : close + 1;
    } else {
      const std::size_t comma = encoded.find(L',', end);
      value = encoded.substr(end, comma - end);
      end = comma;
    }
    identity.attributes[key] = value;
    position = end == std::wstring::npos ? end : encoded.find(L',', end);
  }
  return identity;
}

class LauncherManifest : public testing::Test {
 protected:
  void SetUp() override {
    const std::wstring launcher = Wide(support::ToWindowsPath(kLauncherPath));
    ACTCTXW request = {};
    request.cbSize = sizeof(request);
    // Without this flag Windows ignores lpResourceName.
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    // Only a pointer is stored, so `launcher` has to live until CreateActCtxW has returned.
    request.lpSource = launcher.c_str();
    // The header names the resource for narrow calls.
    request.lpResourceName =
        MAKEINTRESOURCEW(reinterpret_cast<ULONG_PTR>(CREATEPROCESS_MANIFEST_RESOURCE_ID));
    context_.reset(CreateActCtxW(&request));
    // A fatal failure in SetUp keeps the test's body from running, so the tests can rely on a
    // valid context.
    ASSERT_TRUE(context_) << "no activation context from the manifest of " << kLauncherPath << ": "
                          << support::LastErrorText();
  }

  // The identity of the context's assembly at `index`, counted from 1 (the
  // launcher's own).
  TAssemblyIdentity Assembly(DWORD index) const {
    const std::vector<BYTE> buffer =
        QueryContext(context_.get(), AssemblyDetailedInformationInActivationContext, &index);
    if (buffer.empty()) return {};
    const auto* information =
        reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(buffer.data());
    // Points into `buffer`; ParseIdentity copies what it needs before the buffer is freed.
    const PCWSTR encoded = information->lpAssemblyEncodedAssemblyIdentity;
    return ParseIdentity(encoded == nullptr ? std::wstring() : std::wstring(encoded));
  }

  UniqueActCtx context_;
};

TEST_F(LauncherManifest, AsksForAdministratorRightsWithoutUiAccess) {
  const std::vector<BYTE> buffer =
      QueryContext(context_.get(), RunlevelInformationInActivationContext);
  // Also stops the test when the query failed and the buffer is empty, before the cast reads from
  // it.
  ASSERT_GE(buffer.size(), sizeof(ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION));
  const auto* run_level =
      reinterpret_cast<const ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION*>(buffer.data());
  EXPECT_EQ(run_level->RunLevel, ACTCTX_RUN_LEVEL_REQUIRE_ADMIN);
  EXPECT_EQ(run_level->UiAccess, 0u);
}

TEST_F(LauncherManifest, DeclaresEveryWindowsFromVistaToElevenSupported) {
  static constexpr struct {
    const char* windows;
    GUID id;
  } kSupported[] = {
      {"Vista", {0xe2011457, 0x1546, 0x43c5, {0xa5, 0xfe, 0x00, 0x8d, 0xee, 0xe3, 0xd3, 0xf0}}},
      {"7", {0x35138b9a, 0x5d96, 0x4fbd, {0x8e, 0x2d, 0xa2, 0x44, 0x02, 0x25, 0xf9, 0x3a}}},
      {"8", {0x4a2f28e3, 0x53b9, 0x4441, {0xba, 0x9c, 0xd6, 0x9d, 0x4a, 0x4a, 0x6e, 0x38}}},
      {"8.1", {0x1f676c76, 0x80e1, 0x4239, {0x95, 0xbb, 0x83, 0xd0, 0xf6, 0xd0, 0xda, 0x78}}},
      {"10 and 11", {0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}}},
  };
  const std::vector<GUID> declared = SupportedWindows(context_.get());
  for (const auto& row : kSupported) {
    bool found = false;
    for (const GUID& id : declared) found = found || IsEqualGUID(id, row.id);
    EXPECT_TRUE(found) << "Windows " << row.windows << " is not declared supported";
  }
  // Together with the loop this makes the two sets equal: five different ids were found among
  // five, so there is no room for another or for a repeat.
  EXPECT_EQ(declared.size(), std::size(kSupported));
}

TEST_F(LauncherManifest, IsSystemDpiAwareUntilWindows10AndPerMonitorV2From1703) {
  // Read by Vista to Windows 10 1511; later ones read only the list below.
  const TSetting aware = QuerySetting(context_.get(), kSettings2005, L"dpiAware");
  ASSERT_TRUE(aware.found) << "no dpiAware setting, error " << aware.error;
  EXPECT_TRUE(SameText(aware.value, L"true")) << Narrow(aware.value);

  const TSetting awareness = QuerySetting(context_.get(), kSettings2016, L"dpiAwareness");
  ASSERT_TRUE(awareness.found) << "no dpiAwareness setting, error " << awareness.error;
  // The order counts: Windows takes the first entry it knows, so a version without PerMonitorV2
  // falls back to System.
  EXPECT_TRUE(SameText(awareness.value, L"PerMonitorV2, System")) << Narrow(awareness.value);
}

TEST_F(LauncherManifest, LeavesTheAnsiCodePageAlone) {
  // A value here could change the process's ANSI code page, and with it what CP_ACP and the narrow
  // Windows calls mean.
  const TSetting code_page = QuerySetting(context_.get(), kSettings2019, L"activeCodePage");
  EXPECT_FALSE(code_page.found) << "activeCodePage is " << Narrow(code_page.value);
  // Not found, rather than a namespace that the reader does not know.
  EXPECT_EQ(code_page.error, static_cast<DWORD>(ERROR_SXS_KEY_NOT_FOUND));
}

TEST_F(LauncherManifest, NamesTheLauncherAndBindsCommonControlsSix) {
  const std::vector<BYTE> buffer =
      QueryContext(context_.get(), ActivationContextDetailedInformation);
  ASSERT_GE(buffer.size(), sizeof(ACTIVATION_CONTEXT_DETAILED_INFORMATION));
  const auto* details =
      reinterpret_cast<const ACTIVATION_CONTEXT_DETAILED_INFORMATION*>(buffer.data());
  // Fatal, because the code below asks for the assembly at index 2.
  ASSERT_EQ(details->ulAssemblyCount, 2u) << "the launcher and the common controls";

  const TAssemblyIdentity launcher = Assembly(1);
  EXPECT_TRUE(SameText(launcher.name, Wide(kProjectName))) << Narrow(launcher.name);
  // The identity is const, so operator[] is not available, and at() would throw for a missing
  // version. The empty string makes the comparison fail instead.
  EXPECT_EQ(Narrow(launcher.attributes.count(L"version") ? launcher.attributes.at(L"version")
                                                         : std::wstring()),
            kManifestVersion);

  // Not const, because operator[] adds an empty value for a missing attribute, which then fails
  // its check.
  TAssemblyIdentity controls = Assembly(2);
  EXPECT_TRUE(SameText(controls.name, kCommonControlsName)) << Narrow(controls.name);
  EXPECT_EQ(controls.attributes[L"version"].rfind(kCommonControlsMajorMinor, 0), 0u)
      << Narrow(controls.attributes[L"version"]);
  EXPECT_TRUE(SameText(controls.attributes[L"publickeytoken"], kCommonControlsKeyToken))
      << Narrow(controls.attributes[L"publickeytoken"]);
  // "*" in the manifest: bound to the launcher's own architecture.
  EXPECT_TRUE(SameText(controls.attributes[L"processorarchitecture"], kOwnArchitecture))
      << Narrow(controls.attributes[L"processorarchitecture"]);
}

}  // namespace
