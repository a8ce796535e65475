// The check of a program file before it is started, on copies of the archive
// stand-in signed by the signed_files fixture with a throw-away authority.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "Trustutil.h"
#include "WinHandles.h"
#include "signed_files.h"
#include "win_util.h"

namespace {

using support::ToWindowsPath;

WideString Wide(const std::string& text) { return WideString(text.begin(), text.end()); }

WideString WindowsPath(const char* unix_path) { return Wide(ToWindowsPath(unix_path)); }

TCertificate ReadCertificate(const char* unix_path) {
  std::ifstream in(ToWindowsPath(unix_path), std::ios::binary);
  TCertificate bytes{std::istreambuf_iterator<char>(in), {}};
  if (bytes.empty()) throw std::runtime_error(std::string("no certificate in ") + unix_path);
  return bytes;
}

enum class Publisher { kNone, kPublisher, kOther, kEmpty };

std::optional<TCertificate> PublisherOf(Publisher publisher) {
  switch (publisher) {
    case Publisher::kNone:
      return std::nullopt;
    case Publisher::kPublisher:
      return ReadCertificate(signed_files::kPublisherCertificate);
    case Publisher::kOther:
      return ReadCertificate(signed_files::kOtherCertificate);
    case Publisher::kEmpty:
      return TCertificate();
  }
  return std::nullopt;
}

constexpr char kMissingFile[] = "/nonexistent/varnholt.exe";

// Both signers carry the same name, so only the certificate tells them apart.
constexpr struct {
  const char* name;
  const char* file;
  Publisher publisher;
  bool granted;
} kCases[] = {
    {"signed by the publisher", signed_files::kArchiveByPublisher, Publisher::kPublisher, true},
    {"signed by the other signer", signed_files::kArchiveByOther, Publisher::kPublisher, false},
    {"the publisher's, for the other signer", signed_files::kArchiveByPublisher, Publisher::kOther,
     false},
    {"changed after signing", signed_files::kArchiveChangedAfterSigning, Publisher::kPublisher,
     false},
    {"its signature forged", signed_files::kArchiveWithForgedSignature, Publisher::kPublisher,
     false},
    {"unsigned", signed_files::kUnsignedArchive, Publisher::kPublisher, false},
    {"missing", kMissingFile, Publisher::kPublisher, false},
    {"signed, for an unreadable publisher", signed_files::kArchiveByPublisher, Publisher::kEmpty,
     false},
    {"unsigned, for an unsigned program", signed_files::kUnsignedArchive, Publisher::kNone, true},
    {"missing, for an unsigned program", kMissingFile, Publisher::kNone, true},
};

TEST(StartPermit, GrantedOnlyForAnIntactSignatureOfThePublisher) {
  for (const auto& c : kCases) {
    const TStartPermit permit(WindowsPath(c.file), PublisherOf(c.publisher));
    EXPECT_EQ(permit.Granted(), c.granted) << c.name;
  }
}

TEST(ProgramPublisher, IsNoneForAnUnsignedProgram) { EXPECT_FALSE(ProgramPublisher().has_value()); }

// A scratch copy of the publisher's signed stand-in, which the test may try
// to change, rename and delete.
class HeldFile : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        CopyFileA(ToWindowsPath(signed_files::kArchiveByPublisher).c_str(), copy_.c_str(), FALSE))
        << support::LastErrorText();
  }
  static bool CanOpen(const std::string& path, DWORD access, DWORD sharing) {
    const UniqueHandle file(CreateFileA(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    return static_cast<bool>(file);
  }
  static constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

  const support::ScopedFolder folder_{support::JoinPath(
      support::TempDirectory(), "tqp-trust-" + std::to_string(GetCurrentProcessId()))};
  const std::string copy_ = support::JoinPath(folder_.path(), "varnholt.exe");
  const std::string renamed_ = support::JoinPath(folder_.path(), "renamed.exe");
};

TEST_F(HeldFile, CannotBeChangedRenamedOrDeletedUntilThePermitGoes) {
  {
    const TStartPermit permit(Wide(copy_), PublisherOf(Publisher::kPublisher));
    ASSERT_TRUE(permit.Granted());
    EXPECT_FALSE(CanOpen(copy_, GENERIC_WRITE, kShareAll)) << "opened for writing";
    EXPECT_FALSE(MoveFileA(copy_.c_str(), renamed_.c_str())) << "renamed";
    EXPECT_FALSE(DeleteFileA(copy_.c_str())) << "deleted";
    // It can still be started: the program runs (and, given no switches,
    // ends with its own code for switches of another shape).
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    std::string command = "\"" + copy_ + "\"";
    ASSERT_TRUE(CreateProcessA(copy_.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process))
        << support::LastErrorText();
    const UniqueHandle process_handle(process.hProcess);
    const UniqueHandle thread_handle(process.hThread);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD exit_code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process.hProcess, &exit_code));
    constexpr DWORD kBadSwitchesExitCode = 2;
    EXPECT_EQ(exit_code, kBadSwitchesExitCode);
  }
  EXPECT_TRUE(CanOpen(copy_, GENERIC_WRITE, kShareAll)) << support::LastErrorText();
  EXPECT_TRUE(MoveFileA(copy_.c_str(), renamed_.c_str())) << support::LastErrorText();
}

TEST_F(HeldFile, RefusedWhileSomeoneHoldsItForWriting) {
  const UniqueHandle writer(CreateFileA(copy_.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer) << support::LastErrorText();
  EXPECT_FALSE(TStartPermit(Wide(copy_), PublisherOf(Publisher::kPublisher)).Granted());
}

TEST_F(HeldFile, NotOpenedForAnUnsignedProgram) {
  const TStartPermit permit(Wide(copy_), PublisherOf(Publisher::kNone));
  ASSERT_TRUE(permit.Granted());
  EXPECT_TRUE(CanOpen(copy_, GENERIC_WRITE | DELETE, 0)) << "the file is held";
}

}  // namespace
