// The registry value reader, against the real registry of the test's Wine
// prefix. Every test works below scratch keys of its own, removed before and
// after it.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <cstdint>
#include <vector>

#include "Registry.h"
#include "Regutil.h"
#include "WinHandles.h"
#include "win_util.h"

namespace {

// The view the reader sees; the 64-bit build reads the 32-bit view.
#ifdef _WIN64
constexpr REGSAM kView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kView = 0;
#endif

// The literal paths in the tests spell this name out below SOFTWARE, so changing it means changing
// them too, or the reader looks for keys that nobody created.
constexpr char kScratchName[] = "TQuillpakTest";
constexpr char kExamplePath[] = "HKLM\\SOFTWARE\\TQuillpakTest\\Example";
constexpr char kValueName[] = "version";
// reg.exe ends in well under a second; a hung one fails the test instead
// of holding it until ctest's own limit.
constexpr DWORD kRegTimeLimitMs = 30000;

// A scratch key in the reader's view that takes values of any type, failing
// the test when it cannot.
class ScratchKey : public support::ScratchKey {
 public:
  // Handing kView to the base makes the tests write in the same view the reader looks in. In a
  // 64-bit build a value written to the other view would read as missing.
  ScratchKey(HKEY root, const char* name) : support::ScratchKey(root, name, kView) {}

  // Creates the key <name>\<subPath> if need be and sets one value of any type.
  void SetValue(const String& subPath, const char* name, DWORD type, const void* data,
                size_t size) const {
    const UniqueRegKey key = Create(subPath);
    // An ASSERT leaves only this function. The test is marked as failed but goes on with its
    // reads, so further failures after this one are its consequences.
    ASSERT_TRUE(key) << subPath;
    // The size is stored as given, without being matched to the type. The tests depend on that to
    // store a REG_DWORD of three or of eight bytes.
    ASSERT_EQ(RegSetValueExA(key.get(), name, 0, type, static_cast<const BYTE*>(data),
                             static_cast<DWORD>(size)),
              ERROR_SUCCESS);
  }
  void SetString(const String& subPath, const char* name, const String& text) const {
    // The extra byte stores the terminating NUL: "5.0.388" has 7 characters and takes 8 bytes.
    SetValue(subPath, name, REG_SZ, text.c_str(), text.size() + 1);
  }
};

TEST(SetRootKeyByName, MatchesLongAndShortNamesWholeIgnoringCase) {
  static const struct {
    const char* name;
    HKEY expected;  // null: no root
  } kCases[] = {
      {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {"HKLM", HKEY_LOCAL_MACHINE},
      {"hklm", HKEY_LOCAL_MACHINE},
      {"Hkey_Local_Machine", HKEY_LOCAL_MACHINE},
      {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"hkcu", HKEY_CURRENT_USER},
      {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
      {"HKCR", HKEY_CLASSES_ROOT},
      {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
      {"HKCC", HKEY_CURRENT_CONFIG},
      {"HKEY_USERS", HKEY_USERS},
      {"HKU", HKEY_USERS},
      {"HKEY_PERFORMANCE_DATA", nullptr},
      {"HKLM2", nullptr},
      {"HKLM ", nullptr},
      {" HKLM", nullptr},
      {"HKL", nullptr},
      {"", nullptr},
  };
  for (const auto& c : kCases) {
    // A fresh accessor for each row keeps the root set by one row from passing for the result of
    // the next.
    TRegistry registry;
    registry.SetRootKey(HKEY_CLASSES_ROOT);  // a root no failure may change
    const bool set = SetRootKeyByName(&registry, c.name);
    EXPECT_EQ(set, c.expected != nullptr) << '"' << c.name << '"';
    // For the HKEY_CLASSES_ROOT rows the expected root equals the one set beforehand, so there the
    // return value checked above is what tells a match from a refusal.
    EXPECT_EQ(registry.RootKey(), c.expected ? c.expected : HKEY_CLASSES_ROOT)
        << '"' << c.name << '"';
  }
}

TEST(ReadRegValue, AcceptsEveryFormOfTheKeyPath) {
  const ScratchKey scratch(HKEY_LOCAL_MACHINE, kScratchName);
  scratch.SetString("Example", kValueName, "5.0.388");
  // One leading backslash, a doubled one after the root name and a trailing one are accepted; two
  // leading ones are not. The HKCU row asks for a key that this test creates only under HKLM, so a
  // reader that ignored the root name would be caught. Every refused path gives empty text, not an
  // exception.
  static constexpr struct {
    const char* path;
    const char* expected;
  } kCases[] = {
      {"HKLM\\SOFTWARE\\TQuillpakTest\\Example", "5.0.388"},
      {"hklm\\software\\tquillpaktest\\example", "5.0.388"},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\TQuillpakTest\\Example", "5.0.388"},
      {"\\HKLM\\SOFTWARE\\TQuillpakTest\\Example", "5.0.388"},
      {"HKLM\\\\SOFTWARE\\TQuillpakTest\\Example", "5.0.388"},
      {"HKLM\\SOFTWARE\\TQuillpakTest\\Example\\", "5.0.388"},
      {"\\\\HKLM\\SOFTWARE\\TQuillpakTest\\Example", ""},
      {"HKLM", ""},
      {"\\HKLM", ""},
      {"HKEY_PERFORMANCE_DATA\\SOFTWARE\\TQuillpakTest\\Example", ""},
      {"HKLM2\\SOFTWARE\\TQuillpakTest\\Example", ""},
      {"HKLM \\SOFTWARE\\TQuillpakTest\\Example", ""},
      {"HKCU\\SOFTWARE\\TQuillpakTest\\Example", ""},
      {"HKLM\\SOFTWARE\\TQuillpakTest\\Missing", ""},
      {"HKLM\\SOFTWARE\\TQuillpakTest\\Example\\Missing", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ReadRegValue(c.path, kValueName), c.expected) << c.path;
  }
  EXPECT_EQ(ReadRegValue(kExamplePath, ""), "");
  // A key that opens but lacks the value gives empty text as well, so a caller cannot tell a
  // missing key from a missing value.
  EXPECT_EQ(ReadRegValue(kExamplePath, "Missing"), "");
}

// The backslash decides: "HKCU\" reads a value of the root key, while a bare root name such as
// "HKLM" is expected to give empty text in the test above.
TEST(ReadRegValue, RootNameWithOneBackslashOpensTheRootItself) {
  constexpr char kRootValueName[] = "TQuillpakTestRootValue";
  UniqueRegKey root;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, nullptr, 0, KEY_ALL_ACCESS | kView, root.put()),
            ERROR_SUCCESS);
  const String text = "5.0.388";
  ASSERT_EQ(RegSetValueExA(root.get(), kRootValueName, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
  const String read = ReadRegValue("HKCU\\", kRootValueName);
  // The value lies in the root key, outside any scratch key whose removal would take it along, so
  // it has to be deleted here.
  RegDeleteValueA(root.get(), kRootValueName);
  EXPECT_EQ(read, text);
}

struct ValueCase {
  const char* what;
  DWORD type;
  // The raw bytes to store; the length of the vector becomes the stored size, so a row can hold
  // data that is too short for its type or lacks its NUL.
  std::vector<uint8_t> data;
  const char* expected;
};

// The size is passed because the text may contain NULs. It may count the literal's own terminator
// but nothing beyond: for "5.0.388", 8 includes the NUL and 7 leaves it out.
std::vector<uint8_t> Bytes(const char* text, size_t size) {
  return std::vector<uint8_t>(text, text + size);
}

// Lowest byte first, as REG_DWORD is stored: 388 is 0x184 and becomes 84 01 00 00.
std::vector<uint8_t> Dword(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

TEST(ReadRegValue, GivesStringsAndDwordsAsTextAndEveryOtherTypeEmpty) {
  const ScratchKey scratch(HKEY_LOCAL_MACHINE, kScratchName);
  // Numbers come out as signed 32-bit text, so 4294967295 reads as -1. The three bytes 84 01 ff
  // count as 0x00ff0184, which is 16712068: the absent top byte must read as zero and not as
  // leftover memory. A string ends at its first NUL, or at the end of its data if it has none.
  const ValueCase kCases[] = {
      {"string", REG_SZ, Bytes("5.0.388", 8), "5.0.388"},
      {"string without terminating NUL", REG_SZ, Bytes("5.0.388", 7), "5.0.388"},
      {"string with a NUL inside", REG_SZ, Bytes("5.0\0.388", 9), "5.0"},
      {"empty string", REG_SZ, Bytes("", 1), ""},
      {"string without data", REG_SZ, {}, ""},
      {"dword 388", REG_DWORD, Dword(388), "388"},
      {"dword 0", REG_DWORD, Dword(0), "0"},
      {"dword all bits", REG_DWORD, Dword(4294967295u), "-1"},
      {"dword top bit", REG_DWORD, Dword(2147483648u), "-2147483648"},
      {"dword of three bytes", REG_DWORD, {0x84, 0x01, 0xff}, "16712068"},
      {"expandable string", REG_EXPAND_SZ, Bytes("5.0.388", 8), ""},
      {"multi string", REG_MULTI_SZ, Bytes("5.0.388\0", 9), ""},
      {"binary", REG_BINARY, Bytes("5.0.388", 8), ""},
      {"qword", REG_QWORD, {0x84, 0x01, 0, 0, 0, 0, 0, 0}, ""},
      {"none", REG_NONE, Bytes("5.0.388", 8), ""},
  };
  for (const auto& c : kCases) {
    // Each row overwrites the same value, type included, so no row depends on the one before it.
    scratch.SetValue("Example", kValueName, c.type, c.data.data(), c.data.size());
    EXPECT_EQ(ReadRegValue(kExamplePath, kValueName), c.expected) << c.what;
  }
}

TEST(ReadRegValue, DwordWithMoreThanFourBytesRaises) {
  const ScratchKey scratch(HKEY_LOCAL_MACHINE, kScratchName);
  // The first four bytes alone would read as 388, so a reader that merely cut the data off would
  // return a plausible number instead of raising.
  const std::vector<uint8_t> eightBytes = {0x84, 0x01, 0, 0, 0, 0, 0, 0};
  scratch.SetValue("Example", kValueName, REG_DWORD, eightBytes.data(), eightBytes.size());
  try {
    ReadRegValue(kExamplePath, kValueName);
    FAIL() << "no exception";
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.Message(), "Failed to get data for 'version'");
  }
}

// The product's own key, which the end-to-end rows use too: ctest runs this
// test under the same resource lock as them.
TEST(ReadRegValue, ReadsTheProductVersionThatRegStoredInTheThirtyTwoBitView) {
  const ScratchKey product(HKEY_LOCAL_MACHINE, "VarnholtLab");
  // A writable array, because CreateProcessA takes the command line as a non-const pointer. The
  // quotes hold the key path with its spaces together, /f keeps reg.exe from asking before it
  // overwrites, and /reg:32 selects the view that the reader uses.
  char command[] =
      "reg.exe add \"HKLM\\SOFTWARE\\VarnholtLab\\Installedproducts\\Varnholt Anti-Virus "
      "Personal\" /v version /t REG_SZ /d 5.0.391 /f /reg:32";
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process));
  // Both handles get an owner before anything can leave the test early, so the timeout path closes
  // them too.
  const UniqueHandle processHandle(process.hProcess);
  const UniqueHandle threadHandle(process.hThread);
  if (WaitForSingleObject(processHandle.get(), kRegTimeLimitMs) != WAIT_OBJECT_0) {
    TerminateProcess(processHandle.get(), 1);
    FAIL() << "reg.exe did not end within " << kRegTimeLimitMs << " ms";
  }
  // Starting from 1 makes the check below fail if the exit code cannot be fetched.
  DWORD exitCode = 1;
  GetExitCodeProcess(processHandle.get(), &exitCode);
  ASSERT_EQ(exitCode, 0u);
  EXPECT_EQ(ReadRegValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\VarnholtLab\\Installedproducts\\Varnholt "
                         "Anti-Virus Personal\\",
                         "version"),
            "5.0.391");
}

// A key whose access list lets everyone read it and nobody write it.
void MakeReadOnly(HKEY root, const char* path) {
  UniqueRegKey key;
  // WRITE_DAC is all that replacing the access list takes.
  ASSERT_EQ(RegOpenKeyExA(root, path, 0, WRITE_DAC | kView, key.put()), ERROR_SUCCESS);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The list has a single entry, which allows (A) reading keys (KR) to everyone (WD). The P
  // protects it from entries inherited from the parent key, which could grant writing again.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "D:P(A;;KR;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  // The result is kept so that the descriptor is freed before the ASSERT can return.
  const LONG result = RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  ASSERT_EQ(result, ERROR_SUCCESS);
}

TEST(ReadRegValue, OpensAKeyThatMayOnlyBeReadReadOnly) {
  const ScratchKey scratch(HKEY_LOCAL_MACHINE, kScratchName);
  scratch.SetString("Example", kValueName, "5.0.388");
  MakeReadOnly(HKEY_LOCAL_MACHINE, "SOFTWARE\\TQuillpakTest\\Example");
  // Opening with full access must fail here first. If it succeeded, the reader would never need
  // its read-only attempt and the checks below would prove nothing.
  UniqueRegKey denied;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TQuillpakTest\\Example", 0,
                          KEY_ALL_ACCESS | kView, denied.put()),
            ERROR_ACCESS_DENIED)
      << "the registry does not enforce the key's access list";

  TRegistry registry(KEY_ALL_ACCESS | kView);
  ASSERT_TRUE(OpenKeyByPath(&registry, kExamplePath));
  // The accessor asked for full access and must report what it really got. The view flag has to
  // survive the step down, or the second attempt would look in another view.
  EXPECT_EQ(registry.Access(), KEY_READ | kView);
  EXPECT_EQ(ReadValueAsText(&registry, kValueName), "5.0.388");
  EXPECT_EQ(ReadRegValue(kExamplePath, kValueName), "5.0.388");
}

TEST(ReadRegValue, FailuresWithoutAnAccessorOrPathTouchNothing) {
  EXPECT_FALSE(OpenKeyByPath(nullptr, kExamplePath));
  EXPECT_FALSE(SetRootKeyByName(nullptr, "HKLM"));
  EXPECT_EQ(ReadValueAsText(nullptr, kValueName), "");

  const ScratchKey scratch(HKEY_LOCAL_MACHINE, kScratchName);
  scratch.SetString("Example", kValueName, "5.0.388");
  TRegistry registry(KEY_READ | kView);
  ASSERT_TRUE(OpenKeyByPath(&registry, kExamplePath));
  EXPECT_FALSE(OpenKeyByPath(&registry, ""));
  EXPECT_NE(registry.CurrentKey(), nullptr) << "an empty path closed the open key";
  // Unlike the empty path, a well-formed path to a missing key does close the key that was open.
  // TRegistry::OpenKey behaves differently: when it fails, it keeps the open key, as the next test
  // shows.
  EXPECT_FALSE(OpenKeyByPath(&registry, "HKLM\\SOFTWARE\\TQuillpakTest\\Missing"));
  EXPECT_EQ(registry.CurrentKey(), nullptr);
}

TEST(Registry, OpensRelativeToTheOpenKeyOrFromTheRootAfterABackslash) {
  const ScratchKey scratch(HKEY_CURRENT_USER, kScratchName);
  // Two keys named Inner, one below Example and one directly below the scratch key, hold different
  // texts, so the text read tells which of them was opened.
  scratch.SetString("Example\\Inner", kValueName, "inner");
  scratch.SetString("Inner", kValueName, "top");
  // No root is set, so the opens below rely on a new accessor starting at HKEY_CURRENT_USER.
  TRegistry registry(KEY_READ | kView);
  ASSERT_TRUE(registry.OpenKey("SOFTWARE\\TQuillpakTest\\Example"));
  ASSERT_TRUE(registry.OpenKey("Inner"));
  EXPECT_EQ(registry.ReadString(kValueName), "inner");
  ASSERT_TRUE(registry.OpenKey("\\SOFTWARE\\TQuillpakTest\\Inner"));
  EXPECT_EQ(registry.ReadString(kValueName), "top");

  const HKEY open = registry.CurrentKey();
  EXPECT_FALSE(registry.OpenKey("Missing"));
  EXPECT_EQ(registry.CurrentKey(), open) << "a failed open changed the open key";
  registry.SetRootKey(HKEY_CURRENT_USER);
  EXPECT_EQ(registry.CurrentKey(), open) << "setting the same root closed the key";
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(registry.CurrentKey(), nullptr);
}

TEST(Registry, ReadsRaiseForTheWrongType) {
  const ScratchKey scratch(HKEY_CURRENT_USER, kScratchName);
  const std::vector<uint8_t> dword = Dword(388);
  scratch.SetValue("", "number", REG_DWORD, dword.data(), dword.size());
  // With its NUL this text takes 3 bytes and fits the four that ReadInteger reads, so the read
  // succeeds and the type check is what raises. "5.0.388" takes 8 bytes and fails earlier, with
  // another message.
  scratch.SetString("", "short text", "38");
  scratch.SetString("", "text", "5.0.388");
  TRegistry registry(KEY_READ | kView);
  ASSERT_TRUE(registry.OpenKey("SOFTWARE\\TQuillpakTest"));
  EXPECT_EQ(registry.GetDataType("number"), TRegDataType::rdInteger);
  EXPECT_EQ(registry.GetDataType("missing"), TRegDataType::rdUnknown);
  try {
    registry.ReadString("number");
    // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining reads are still checked.
    ADD_FAILURE() << "ReadString of a number raised nothing";
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.Message(), "Invalid data type for 'number'");
  }
  try {
    registry.ReadInteger("short text");
    ADD_FAILURE() << "ReadInteger of a short text raised nothing";
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.Message(), "Invalid data type for 'short text'");
  }
  try {
    registry.ReadInteger("text");
    ADD_FAILURE() << "ReadInteger of a text raised nothing";
  } catch (const ERegistryException& e) {
    // Four bytes do not hold the text, so the read itself fails first.
    EXPECT_EQ(e.Message(), "Failed to get data for 'text'");
  }
}

// The handles this process holds. GetProcessHandleCount would say it in one
// call, but Wine answers it with 0 whatever is open; the system's handle
// table is counted the same way on both.
size_t OpenHandleCount() {
  constexpr auto kSystemHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(16);
  constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
  // The buffer is read through these structs, so their fields must match the system's layout in
  // order and size.
  struct HandleEntry {
    ULONG processId;
    BYTE objectType;
    BYTE flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
  };
  struct HandleTable {
    ULONG count;
    // Declared with one element, but the table goes on for count entries within the buffer.
    HandleEntry entries[1];
  };
  std::vector<uint8_t> buffer(1 << 16);
  NTSTATUS status;
  // The table covers the whole system and its size is not known beforehand, so the buffer doubles
  // from 64 KiB, to 128, 256 and so on, until the call no longer reports it as too small.
  while ((status = NtQuerySystemInformation(kSystemHandleInformation, buffer.data(),
                                            static_cast<ULONG>(buffer.size()), nullptr)) ==
         kInfoLengthMismatch) {
    buffer.resize(buffer.size() * 2);
  }
  EXPECT_EQ(status, 0) << "the system's handle table could not be read";
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  size_t count = 0;
  // After a failed query the buffer holds no table, so the loop is skipped and the count stays 0,
  // which the caller rejects.
  for (ULONG i = 0; status == 0 && i < table->count; ++i) {
    if (table->entries[i].processId == GetCurrentProcessId()) ++count;
  }
  return count;
}

TEST(ReadRegValue, ReleasesEveryKeyItOpens) {
  const ScratchKey scratch(HKEY_LOCAL_MACHINE, kScratchName);
  scratch.SetString("Example", kValueName, "5.0.388");
  const std::vector<uint8_t> eightBytes(8);
  scratch.SetValue("Raises", kValueName, REG_DWORD, eightBytes.data(), eightBytes.size());
  // One round takes four ways out of the reader: value found, value missing, key missing, and an
  // exception thrown while the key is open. The results do not matter here, only the handles left
  // behind.
  auto readAll = [] {
    ReadRegValue(kExamplePath, kValueName);
    ReadRegValue(kExamplePath, "Missing");
    ReadRegValue("HKLM\\SOFTWARE\\TQuillpakTest\\Missing", kValueName);
    try {
      ReadRegValue("HKLM\\SOFTWARE\\TQuillpakTest\\Raises", kValueName);
    } catch (const ERegistryException&) {
    }
  };
  readAll();  // anything the first calls allocate once for good
  const size_t before = OpenHandleCount();
  // A count of 0 means that counting failed; without this check, 0 before and 0 after would pass
  // as no leak.
  ASSERT_GT(before, 0u);
  // A leak of one handle on any one of the four ways would add 200 to the count.
  for (int i = 0; i < 200; ++i) readAll();
  EXPECT_EQ(OpenHandleCount(), before);
}

}  // namespace
