// The protected folder and the held copy, on copies of the archive stand-in
// signed by the signed_files fixture with a throw-away authority; and the
// removal of a folder and of a file, on real files in scratch folders.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Miscfunctions.h"
#include "ProtectedFolder.h"
#include "SystemLibraries.h"
#include "WinHandles.h"
#include "pending_renames.h"
#include "link_fixture_paths.h"
#include "scratch_files.h"
#include "signed_files.h"
#include "signer_pins.h"
#include "stand_in_child.h"
#include "win_util.h"

namespace {

using support::ToWindowsPath;

// Where the permits make their folders: the launcher's home in the Windows
// folder, made here as the launcher makes it, since the test owns its
// prefix; it stays, as the launcher leaves it.
const std::string kWindowsFolder = support::WindowsDirectory();
const std::string kProtectedParent = [] {
  const std::string home = support::JoinPath(kWindowsFolder, "TQuillpak");
  const UniqueLocalMemory security = ProtectedFolderSecurity();
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), security.get(), FALSE};
  CreateDirectoryA(home.c_str(), &attributes);
  return home;
}();
// 128 bits in hex.
constexpr size_t kRandomNameLength = 32;
constexpr char kRandomName[] = "????????????????????????????????";
static_assert(sizeof(kRandomName) == kRandomNameLength + 1);

std::string Narrow(const WideString& text) { return std::string(text.begin(), text.end()); }

std::string ParentFolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The permits' folders that stand now (and any file of such a name).
std::vector<std::string> ProtectedFolders() {
  return support::EntriesMatching(kProtectedParent, kRandomName);
}

// A permit, granted or not for the file at `path`, and what its grant came
// to, read as the install sequence reads it.
class GrantedPermit {
 public:
  GrantedPermit(const WideString& path, const WideString& home, const TTrustPolicy& policy,
                const TCopyCalls& calls = TCopyCalls(),
                const TJobCalls& jobCalls = WindowsJobCalls())
      : permit_(jobCalls), outcome_(permit_.Grant(path, home, policy, calls)) {}
  bool Granted() const { return outcome_.Ok(); }
  DWORD Error() const { return outcome_.Error; }
  TRefusal Refusal() const { return outcome_.Refusal; }
  const WideString& Path() const { return permit_.Path(); }
  const WideString& Folder() const { return permit_.Folder(); }
  TChildJob& Job() { return permit_.Job(); }

 private:
  TStartPermit permit_;
  const TOutcome<TRefusal> outcome_;
};

GrantedPermit Permit(const std::string& path, const TTrustPolicy& policy,
                     const TCopyCalls& calls = TCopyCalls()) {
  return GrantedPermit(Wide(path), Wide(kProtectedParent), policy, calls);
}

constexpr char kMissingFile[] = "/nonexistent/varnholt.exe";

// A signed program without a pin trusts nothing, its own publisher's
// archive included; an unsigned one without pins, a development build's,
// everything that can be copied. A file that cannot be copied is refused by
// its error, not by the policy.
constexpr struct {
  const char* name;
  const char* file;
  bool signed_program;
  bool granted;
  TRefusal refusal;
} kCases[] = {
    {"signed, its publisher's archive", signed_files::kArchiveByPublisher, true, false,
     TRefusal::kSignedWithoutPin},
    {"signed, an unsigned archive", signed_files::kUnsignedArchive, true, false,
     TRefusal::kSignedWithoutPin},
    {"signed, a missing archive", kMissingFile, true, false, TRefusal::kNone},
    {"unsigned, an unsigned archive", signed_files::kUnsignedArchive, false, true, TRefusal::kNone},
    {"unsigned, a signed archive", signed_files::kArchiveByOther, false, true, TRefusal::kNone},
    {"unsigned, a missing archive", kMissingFile, false, false, TRefusal::kNone},
};

TEST(StartPermit, WithoutPinsGrantedOnlyToAnUnsignedProgram) {
  for (const auto& c : kCases) {
    TTrustPolicy policy;
    policy.Signed = c.signed_program;
    const GrantedPermit permit(WindowsPath(c.file), Wide(kProtectedParent), policy);
    EXPECT_EQ(permit.Granted(), c.granted) << c.name;
    EXPECT_EQ(permit.Refusal(), c.refusal) << c.name;
    EXPECT_EQ(permit.Error() == ERROR_SUCCESS, c.file != kMissingFile) << c.name;
  }
  EXPECT_TRUE(ProtectedFolders().empty()) << "a permit left its folder behind";
}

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

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(in), {}};
}

TEST_F(HeldFile, RunsACopyInANewFolderThatNoOneElseCanChangeUntilThePermitGoes) {
  std::string copy;
  std::string folder;
  {
    const GrantedPermit permit = Permit(copy_, PinnedTo(Publisher::kPublisher));
    ASSERT_TRUE(permit.Granted());
    EXPECT_EQ(permit.Error(), static_cast<DWORD>(ERROR_SUCCESS));
    copy = Narrow(permit.Path());
    folder = Narrow(permit.Folder());
    EXPECT_TRUE(support::SamePath(copy, support::JoinPath(folder, "varnholt.exe"))) << copy;
    const std::string name = folder.substr(folder.find_last_of('\\') + 1);
    EXPECT_TRUE(support::SamePath(folder.substr(0, folder.find_last_of('\\')), kProtectedParent))
        << folder;
    ASSERT_EQ(name.size(), kRandomNameLength) << name;
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isxdigit(c) != 0;
    })) << name;
    EXPECT_EQ(ReadAll(copy), ReadAll(copy_)) << "the copy's bytes differ";
    // The original is let go once copied; the copy is held.
    EXPECT_TRUE(CanOpen(copy_, GENERIC_WRITE | DELETE, 0)) << "the original is still held";
    EXPECT_FALSE(CanOpen(copy, GENERIC_WRITE, kShareAll)) << "opened for writing";
    EXPECT_FALSE(MoveFileA(copy.c_str(), (copy + ".moved").c_str())) << "renamed";
    EXPECT_FALSE(DeleteFileA(copy.c_str())) << "deleted";
    // It can still be started: the program runs (and, given no switches,
    // ends with its own code for switches of another shape).
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    std::string command = "\"" + copy + "\"";
    ASSERT_TRUE(CreateProcessA(copy.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process))
        << support::LastErrorText();
    const UniqueHandle process_handle(process.hProcess);
    const UniqueHandle thread_handle(process.hThread);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD exit_code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process.hProcess, &exit_code));
    constexpr DWORD kBadSwitchesExitCode = 2;
    EXPECT_EQ(exit_code, kBadSwitchesExitCode);
    // What the children leave in their folder goes with it.
    std::ofstream(support::JoinPath(folder, "left.txt")) << "left";
    ASSERT_TRUE(CreateDirectoryA(support::JoinPath(folder, "sub").c_str(), nullptr));
    std::ofstream(support::JoinPath(folder, "sub\\left.txt")) << "left";
  }
  EXPECT_FALSE(support::FileExists(copy)) << copy << " stayed";
  EXPECT_FALSE(support::PathExists(folder)) << folder << " stayed";
}

TEST_F(HeldFile, EveryPermitHasAFolderOfItsOwn) {
  const GrantedPermit first = Permit(copy_, TTrustPolicy());
  const GrantedPermit second = Permit(copy_, TTrustPolicy());
  ASSERT_TRUE(first.Granted());
  ASSERT_TRUE(second.Granted());
  EXPECT_NE(Narrow(first.Folder()), Narrow(second.Folder()));
}

// ---------------------------------------------------------------- the children's job

// The job calls of a Windows that makes no job, that puts no child in one
// (Windows 7 inside a deployment tool's job), or that does not tell what
// runs in one.
HANDLE WINAPI NoJob(LPSECURITY_ATTRIBUTES, LPCWSTR) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

BOOL WINAPI RefusedAssignment(HANDLE, HANDLE) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

BOOL WINAPI NoAnswer(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD, LPDWORD) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

TJobCalls WithoutJob() {
  TJobCalls calls = WindowsJobCalls();
  calls.Create = NoJob;
  return calls;
}

TJobCalls RefusingChildren() {
  TJobCalls calls = WindowsJobCalls();
  calls.Assign = RefusedAssignment;
  return calls;
}

TJobCalls Silent() {
  TJobCalls calls = WindowsJobCalls();
  calls.Query = NoAnswer;
  return calls;
}

// Whether the folder goes with the permit: only when the job can tell that
// nothing the children started still runs, or nothing was started. Where
// it cannot, the folder stays as made, emptied of what could go, and is
// recorded alone for removal at restart. A child that the job refuses runs
// all the same.
TEST_F(HeldFile, TheFolderGoesOnlyWhenTheJobTellsThatNothingRuns) {
  const struct {
    const char* name;
    TJobCalls calls;
    bool start_child;
    bool kept;
  } cases[] = {
      {"a job, its child ended", WindowsJobCalls(), true, false},
      {"no job, nothing started", WithoutJob(), false, false},
      {"no job", WithoutJob(), true, true},
      {"a job that takes no child", RefusingChildren(), true, true},
      {"a job that does not tell", Silent(), true, true},
  };
  // What the archive stand-in ends with when given no switches.
  constexpr DWORD kBadSwitchesExitCode = 2;
  for (const auto& c : cases) {
    const support::PendingRenamesGuard pending;
    std::string folder;
    std::string made;
    {
      GrantedPermit permit(Wide(copy_), Wide(kProtectedParent), TTrustPolicy(), TCopyCalls(),
                           c.calls);
      ASSERT_TRUE(permit.Granted()) << c.name;
      folder = Narrow(permit.Folder());
      made = support::SecurityText(folder);
      if (c.start_child) {
        DWORD exitCode = 0;
        ASSERT_TRUE(
            ExecuteAndWait(permit.Path(), nullptr, permit.Folder(), permit.Job(), &exitCode).Ok())
            << c.name;
        EXPECT_EQ(exitCode, kBadSwitchesExitCode) << c.name << ": the child did not run";
      }
      std::ofstream(support::JoinPath(folder, "left.txt")) << "left";
    }
    const std::vector<std::string> recorded = pending.Added();
    if (!c.kept) {
      EXPECT_FALSE(support::PathExists(folder)) << c.name << ": " << folder << " stayed";
      EXPECT_TRUE(recorded.empty()) << c.name << ": " << testing::PrintToString(recorded);
      continue;
    }
    EXPECT_TRUE(support::PathExists(folder)) << c.name << ": " << folder << " went";
    EXPECT_EQ(support::EntriesMatching(folder, "*"), std::vector<std::string>())
        << c.name << ": what could go stayed";
    EXPECT_EQ(support::SecurityText(folder), made) << c.name << ": its owner or DACL changed";
    ASSERT_EQ(recorded.size(), 1u) << c.name << ": " << testing::PrintToString(recorded);
    EXPECT_TRUE(support::SamePath(recorded.front(), folder)) << c.name << ": " << recorded.front();
    support::RemovePath(folder);
  }
  EXPECT_TRUE(ProtectedFolders().empty()) << "a permit left its folder behind";
}

// A child replaces a file in use as a setup does: it writes the new copy
// into its folder and records its move for restart. The folder goes but for
// that copy, and is recorded for removal after the move, so that Windows
// finds its source and empties the folder before removing it.
TEST_F(HeldFile, WhatAChildRecordedForRestartStaysUntilThen) {
  const support::PendingRenamesGuard pending;
  const support::ScopedFolder product(support::JoinPath(folder_.path(), "product"));
  const std::string engine = support::JoinPath(product.path(), "engine.dll");
  std::ofstream(engine) << "old";
  std::string folder;
  std::string replacement;
  {
    const GrantedPermit permit = Permit(copy_, TTrustPolicy());
    ASSERT_TRUE(permit.Granted());
    folder = Narrow(permit.Folder());
    replacement = support::JoinPath(folder, "engine.dll.new");
    std::ofstream(replacement) << "new";
    std::ofstream(support::JoinPath(folder, "log.txt")) << "done";
    ASSERT_TRUE(MoveFileExA(replacement.c_str(), engine.c_str(),
                            MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING))
        << support::LastErrorText();
  }
  EXPECT_EQ(ReadAll(replacement), "new") << "what the child recorded to move is gone";
  EXPECT_FALSE(support::FileExists(support::JoinPath(folder, "log.txt"))) << "the rest stayed";
  const std::vector<support::PendingRecord> added = pending.AddedRecords();
  ASSERT_EQ(added.size(), 2u) << "the move, then the folder";
  EXPECT_TRUE(support::SamePath(added[0].source, replacement)) << added[0].source;
  EXPECT_TRUE(support::SamePath(added[1].source, folder)) << added[1].source;
  EXPECT_EQ(added[1].target, "");
  support::RemovePath(folder);
  EXPECT_TRUE(ProtectedFolders().empty()) << "a permit left its folder behind";
}

// ---------------------------------------------------------------- in a child process
// A folder of a guessed name: the bytes that the system's random generator
// gives first, and, while gFixedAnswers lasts, again and again.
constexpr BYTE kGuessedByte = 0x5a;
int gFixedAnswers = 0;

BOOLEAN WINAPI GuessableRandom(PVOID buffer, ULONG length) {
  if (gFixedAnswers > 0) {
    --gFixedAnswers;
    std::memset(buffer, kGuessedByte, length);
    return TRUE;
  }
  using Generator = BOOLEAN(WINAPI*)(PVOID, ULONG);
  const auto real = reinterpret_cast<Generator>(
      reinterpret_cast<void (*)()>(gRealLookup("advapi32.dll", "SystemFunction036")));
  return real(buffer, length);
}

std::string GuessedFolder() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name;
  while (name.size() < kRandomNameLength) {
    name += kDigits[kGuessedByte >> 4];
    name += kDigits[kGuessedByte & 0xf];
  }
  return support::JoinPath(kProtectedParent, name);
}

constexpr char kGuessedNameChild[] = "guessed-name";

// Each permit as the child saw it, under `key`.
void ReportPermit(std::ostream& out, const std::string& key, const GrantedPermit& permit) {
  out << key << ".granted " << permit.Granted() << "\n"
      << key << ".error " << permit.Error() << "\n"
      << key << ".path " << Narrow(permit.Path()) << "\n"
      << key << ".folder " << Narrow(permit.Folder()) << "\n";
}

// A permit whose every name is the guessed one, and one whose first is.
void GuessedNameChild(std::ostream& out, const std::string& file) {
  gFixedAnswers = std::numeric_limits<int>::max();
  ReportPermit(out, "always", Permit(file, TTrustPolicy()));
  gFixedAnswers = 1;
  ReportPermit(out, "once", Permit(file, TTrustPolicy()));
}

// Someone made a folder of the name the generator gives, with a file
// inside, to wait there: the permit takes another name, or none, and
// leaves that folder and its file alone.
TEST_F(HeldFile, NeverTakesOverAFolderOfAGuessedName) {
  const std::string guessed = GuessedFolder();
  const support::ScopedFolder planted(guessed);
  const std::string inside = support::JoinPath(guessed, "waiting.txt");
  std::ofstream(inside) << "waiting";
  const Report report = RunChild(kGuessedNameChild, copy_);
  ASSERT_FALSE(report.empty()) << "the child reported nothing";
  // Every name taken: no permit, and why.
  EXPECT_EQ(report.at("always.granted"), "0");
  EXPECT_EQ(report.at("always.error"), std::to_string(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(report.at("always.path"), "");
  // The first name taken: the next one.
  EXPECT_EQ(report.at("once.granted"), "1");
  EXPECT_FALSE(support::SamePath(report.at("once.folder"), guessed)) << "the folder was used";
  EXPECT_TRUE(support::SamePath(ParentFolderOf(report.at("once.folder")), kProtectedParent))
      << report.at("once.folder");
  EXPECT_EQ(ReadAll(inside), "waiting") << inside << " was touched";
  EXPECT_EQ(ProtectedFolders(), std::vector<std::string>{guessed});
}

TEST_F(HeldFile, RefusedWhileSomeoneHoldsItForWriting) {
  const UniqueHandle writer(CreateFileA(copy_.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer) << support::LastErrorText();
  for (const TTrustPolicy& policy : {PinnedTo(Publisher::kPublisher), TTrustPolicy()}) {
    const GrantedPermit permit = Permit(copy_, policy);
    EXPECT_FALSE(permit.Granted());
    EXPECT_EQ(permit.Error(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(permit.Path().empty());
  }
  EXPECT_TRUE(ProtectedFolders().empty()) << "a folder was made for nothing";
}

BOOL WINAPI DiskFull(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
  *written = 0;
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

// Writes half of what it is given and says that all went well.
BOOL WINAPI WritesHalf(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                       LPOVERLAPPED overlapped) {
  return WriteFile(file, buffer, size / 2, written, overlapped);
}

TEST_F(HeldFile, NotGrantedAndLeavesNothingWhenTheCopyCannotBeWritten) {
  static const struct {
    const char* name;
    TWriteFile write;
    DWORD error;
  } kWriters[] = {
      {"disk full", DiskFull, ERROR_DISK_FULL},
      {"a short write", WritesHalf, ERROR_WRITE_FAULT},
  };
  for (const auto& w : kWriters) {
    {
      TCopyCalls calls;
      calls.Write = w.write;
      const GrantedPermit permit = Permit(copy_, TTrustPolicy(), calls);
      EXPECT_FALSE(permit.Granted()) << w.name;
      EXPECT_EQ(permit.Error(), w.error) << w.name;
      EXPECT_TRUE(permit.Path().empty()) << w.name;
    }
    EXPECT_EQ(ProtectedFolders(), std::vector<std::string>()) << w.name << ": the folder stayed";
    EXPECT_TRUE(CanOpen(copy_, GENERIC_WRITE | DELETE, 0))
        << w.name << ": the original is still held";
  }
}

// ---------------------------------------------------------------- before the copy
// Stand-ins for the file's size, the volume's free space and the writer:
// what each row has them tell, and what they saw.
constexpr ULONGLONG kTerabyte = 1ULL << 40;
// The reserve as the README promises it, a gigabyte as Windows counts it,
// written out: rows that computed with the product's constant would move
// with it.
constexpr LONGLONG kPromisedReserve = 1073741824;
// A volume whose free space cannot be read.
constexpr LONGLONG kNoAnswer = std::numeric_limits<LONGLONG>::min();
struct CopySeen {
  bool terabyte = false;  // the file's size told as a terabyte, sparse as a user may make it
  LONGLONG room = 0;      // free space beyond the file's size and kPromisedReserve, or kNoAnswer
  ULONGLONG size = 0;     // the size told
  bool size_asked = false;
  std::wstring free_space_asked;  // the folder whose volume was asked about
  int writes = 0;
} gCopy;

BOOL WINAPI StandInSize(HANDLE file, PLARGE_INTEGER size) {
  gCopy.size_asked = true;
  if (gCopy.terabyte) {
    size->QuadPart = static_cast<LONGLONG>(kTerabyte);
  } else if (!GetFileSizeEx(file, size)) {
    return FALSE;
  }
  gCopy.size = static_cast<ULONGLONG>(size->QuadPart);
  return TRUE;
}

BOOL WINAPI StandInFreeSpace(LPCWSTR folder, PULARGE_INTEGER free_to_caller, PULARGE_INTEGER total,
                             PULARGE_INTEGER total_free) {
  gCopy.free_space_asked = folder;
  if (gCopy.room == kNoAnswer) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  const ULONGLONG room = gCopy.size + kPromisedReserve + gCopy.room;
  for (PULARGE_INTEGER answer : {free_to_caller, total_free}) {
    if (answer != nullptr) answer->QuadPart = room;
  }
  if (total != nullptr) total->QuadPart = room + kTerabyte;
  return TRUE;
}

BOOL WINAPI CountedWrite(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                         LPOVERLAPPED overlapped) {
  ++gCopy.writes;
  return WriteFile(file, buffer, size, written, overlapped);
}

enum class Pins { kNone, kSignedWithoutPin, kPublisher, kArchive };

TTrustPolicy PolicyWith(Pins pins) {
  TTrustPolicy policy;
  switch (pins) {
    case Pins::kNone:
      break;
    case Pins::kSignedWithoutPin:
      policy.Signed = true;
      break;
    case Pins::kPublisher:
      policy = PinnedTo(Publisher::kPublisher);
      break;
    case Pins::kArchive: {
      // The archive as the build knew it: its bytes and its size.
      std::ifstream in(ToWindowsPath(signed_files::kArchiveByPublisher), std::ios::binary);
      const std::vector<BYTE> bytes{std::istreambuf_iterator<char>(in), {}};
      policy.ArchivePin = Digest(bytes);
      policy.ArchiveSize = bytes.size();
      break;
    }
  }
  return policy;
}

// Nothing is copied, and no folder made, of a file that would not be
// started, or whose copy would leave the Windows folder's volume with less
// than the reserve: a file of another size than the pinned one, anything
// under a signed launcher without a pin, a (sparse) terabyte where there is
// no room for it. Where the size of a pinned archive fits, its bytes still
// decide, once copied.
TEST_F(HeldFile, RefusedBeforeTheCopyByItsSizeOrTheRoomForIt) {
  constexpr DWORD kOk = ERROR_SUCCESS;
  static const struct {
    const char* name;
    Pins pins;
    const char* file;
    bool terabyte;
    LONGLONG room;
    TRefusal refusal;
    DWORD error;
    bool copied;
  } kRows[] = {
      {"pinned, a file of another size", Pins::kArchive, signed_files::kArchiveByPublisher, true, 0,
       TRefusal::kArchive, kOk, false},
      {"pinned, a file of the pinned size and bytes", Pins::kArchive,
       signed_files::kArchiveByPublisher, false, 0, TRefusal::kNone, kOk, true},
      {"pinned, a file of the pinned size but other bytes", Pins::kArchive,
       signed_files::kArchiveChangedAfterSigning, false, 0, TRefusal::kArchive, kOk, true},
      {"pinned, the pinned file one byte short of the reserve", Pins::kArchive,
       signed_files::kArchiveByPublisher, false, -1, TRefusal::kTooLarge, kOk, false},
      {"signed without a pin", Pins::kSignedWithoutPin, signed_files::kArchiveByPublisher, false, 0,
       TRefusal::kSignedWithoutPin, kOk, false},
      {"signed without a pin, a terabyte", Pins::kSignedWithoutPin,
       signed_files::kArchiveByPublisher, true, 0, TRefusal::kSignedWithoutPin, kOk, false},
      {"unsigned, a terabyte one byte short of the reserve", Pins::kNone,
       signed_files::kUnsignedArchive, true, -1, TRefusal::kTooLarge, kOk, false},
      {"unsigned, a terabyte on a volume with less than that free", Pins::kNone,
       signed_files::kUnsignedArchive, true, -kPromisedReserve - 1, TRefusal::kTooLarge, kOk,
       false},
      {"publisher pin, a terabyte one byte short of the reserve", Pins::kPublisher,
       signed_files::kArchiveByPublisher, true, -1, TRefusal::kTooLarge, kOk, false},
      {"unsigned, the reserve left exactly", Pins::kNone, signed_files::kUnsignedArchive, false, 0,
       TRefusal::kNone, kOk, true},
      {"publisher pin, the reserve left exactly", Pins::kPublisher,
       signed_files::kArchiveByPublisher, false, 0, TRefusal::kNone, kOk, true},
      {"unsigned, the volume's free space unknown", Pins::kNone, signed_files::kUnsignedArchive,
       false, kNoAnswer, TRefusal::kNone, ERROR_NOT_READY, false},
  };
  TCopyCalls calls;
  calls.Write = CountedWrite;
  calls.Size = StandInSize;
  calls.FreeSpace = StandInFreeSpace;
  for (const auto& r : kRows) {
    ASSERT_TRUE(CopyFileA(ToWindowsPath(r.file).c_str(), copy_.c_str(), FALSE)) << r.name;
    gCopy = CopySeen{};
    gCopy.terabyte = r.terabyte;
    gCopy.room = r.room;
    {
      const GrantedPermit permit = Permit(copy_, PolicyWith(r.pins), calls);
      EXPECT_EQ(permit.Refusal(), r.refusal) << r.name;
      EXPECT_EQ(permit.Error(), r.error) << r.name;
      EXPECT_EQ(permit.Granted(), r.refusal == TRefusal::kNone && r.error == kOk) << r.name;
      EXPECT_TRUE(gCopy.size_asked) << r.name << ": the size was never read";
      if (r.copied) {
        EXPECT_GT(gCopy.writes, 0) << r.name;
        EXPECT_FALSE(permit.Path().empty()) << r.name;
        EXPECT_EQ(ProtectedFolders().size(), 1u) << r.name;
      } else {
        // While the permit lives: a folder made and kept would show here.
        EXPECT_EQ(gCopy.writes, 0) << r.name << ": written";
        EXPECT_TRUE(permit.Path().empty()) << r.name;
        EXPECT_TRUE(permit.Folder().empty()) << r.name;
        EXPECT_EQ(ProtectedFolders(), std::vector<std::string>()) << r.name << ": a folder made";
      }
      // Asked, where it was asked, about the folder that the copy's would
      // be made in.
      if (!gCopy.free_space_asked.empty()) {
        EXPECT_TRUE(support::SamePath(Narrow(WideString(gCopy.free_space_asked.c_str())),
                                      kProtectedParent + "\\"))
            << r.name << ": asked about " << Narrow(WideString(gCopy.free_space_asked.c_str()));
      }
    }
    EXPECT_EQ(ProtectedFolders(), std::vector<std::string>()) << r.name << ": the folder stayed";
  }
}

// What the size stand-in adds to the file's real size.
LONGLONG gSizeOffset = 0;

BOOL WINAPI OffSize(HANDLE file, PLARGE_INTEGER size) {
  if (!GetFileSizeEx(file, size)) return FALSE;
  size->QuadPart += gSizeOffset;
  return TRUE;
}

// The copy holds exactly the bytes whose size was checked: a file that
// ends before that size, or holds more (as a share may serve, whatever size
// it told), and anything that is not a file on a volume (a pipe) is no copy
// of what was checked. Under an archive pin it is refused as not the
// archive; otherwise it cannot be started, and Windows' error says why.
TEST_F(HeldFile, CopiesExactlyTheSizeThatWasCheckedOfAFileOnAVolume) {
  ASSERT_TRUE(
      CopyFileA(ToWindowsPath(signed_files::kArchiveByPublisher).c_str(), copy_.c_str(), FALSE));
  const TTrustPolicy pinned = PolicyWith(Pins::kArchive);
  ASSERT_TRUE(pinned.ArchiveSize);
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\tqp-archive-" + std::to_wstring(GetCurrentProcessId());
  constexpr DWORD kPipeBuffer = 4096;
  constexpr DWORD kInstances = 2;
  std::vector<UniqueHandle> pipes;
  for (DWORD i = 0; i < kInstances; ++i) {
    pipes.emplace_back(CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND,
                                        PIPE_TYPE_BYTE | PIPE_WAIT, kInstances, kPipeBuffer,
                                        kPipeBuffer, 0, nullptr));
    ASSERT_TRUE(pipes.back()) << support::LastErrorText();
  }
  const struct {
    const char* name;
    bool pipe;
    LONGLONG size_offset;
    bool pinned;
    TRefusal refusal;
    DWORD error;
  } kRows[] = {
      {"one byte more than the file holds", false, 1, false, TRefusal::kNone, ERROR_HANDLE_EOF},
      {"one byte less than the file holds", false, -1, false, TRefusal::kNone, ERROR_FILE_INVALID},
      {"pinned, one byte less than the file holds", false, -1, true, TRefusal::kArchive,
       ERROR_SUCCESS},
      {"a pipe", true, 0, false, TRefusal::kNone, ERROR_BAD_FILE_TYPE},
      {"pinned, a pipe", true, 0, true, TRefusal::kArchive, ERROR_SUCCESS},
      {"the size it has", false, 0, false, TRefusal::kNone, ERROR_SUCCESS},
  };
  for (const auto& row : kRows) {
    gSizeOffset = row.size_offset;
    TCopyCalls calls;
    calls.Size = OffSize;
    TTrustPolicy policy = row.pinned ? pinned : TTrustPolicy();
    // The pinned size is the one the stand-in tells, so that the bytes
    // decide.
    if (row.pinned) policy.ArchiveSize = *pinned.ArchiveSize + row.size_offset;
    const std::wstring source = row.pipe ? pipe_name : std::wstring(Wide(copy_).c_str());
    {
      const GrantedPermit permit(WideString(source.c_str()), Wide(kProtectedParent), policy, calls);
      EXPECT_EQ(permit.Refusal(), row.refusal) << row.name;
      EXPECT_EQ(permit.Error(), row.error) << row.name;
      EXPECT_EQ(permit.Granted(), row.refusal == TRefusal::kNone && row.error == ERROR_SUCCESS)
          << row.name;
      EXPECT_EQ(permit.Path().empty(), !permit.Granted()) << row.name;
    }
    EXPECT_EQ(ProtectedFolders(), std::vector<std::string>()) << row.name << ": the folder stayed";
  }
}

// The real calls, on a sparse file larger than the free space of the
// Windows folder's volume: refused by its size alone, nothing written.
TEST_F(HeldFile, ASparseFileLargerThanTheVolumesRoomIsNotCopied) {
  ULARGE_INTEGER room{};
  ASSERT_TRUE(GetDiskFreeSpaceExA((kProtectedParent + "\\").c_str(), nullptr, nullptr, &room))
      << support::LastErrorText();
  const std::string sparse = support::JoinPath(folder_.path(), "sparse.exe");
  {
    const UniqueHandle file(CreateFileA(sparse.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << support::LastErrorText();
    DWORD returned = 0;
    // Wine's files are sparse as the file system beneath makes them.
    const bool marked = DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                                        &returned, nullptr) != FALSE;
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(room.QuadPart + kFreeSpaceReserve);
    if (!SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get())) {
      GTEST_SKIP() << "no sparse file of " << end.QuadPart
                   << " bytes here (marked sparse: " << marked << "): " << support::LastErrorText();
    }
  }
  const GrantedPermit permit = Permit(sparse, TTrustPolicy());
  EXPECT_EQ(permit.Refusal(), TRefusal::kTooLarge);
  EXPECT_EQ(permit.Error(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(permit.Folder().empty());
  EXPECT_EQ(ProtectedFolders(), std::vector<std::string>());
}

// Reads back what a security descriptor says: its owner, whether its DACL
// is protected, and each ACE of the DACL.
struct Ace {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::vector<BYTE> sid;
};

std::vector<BYTE> SidBytes(PSID sid) {
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
    throw std::runtime_error("no well-known SID " + std::to_string(type));
  }
  sid.resize(size);
  return sid;
}

void ExpectOnlyAdministratorsAndSystem(PSECURITY_DESCRIPTOR descriptor, const char* where) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) << where;
  ASSERT_NE(owner, nullptr) << where << ": no owner";
  EXPECT_EQ(SidBytes(owner), WellKnownSid(WinBuiltinAdministratorsSid)) << where << ": owner";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision)) << where;
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << where << ": the DACL inherits from above";
  BOOL present = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) << where;
  ASSERT_TRUE(present && dacl != nullptr) << where << ": no DACL, which grants everyone everything";
  std::vector<std::vector<BYTE>> granted;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &raw)) << where;
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << where << ": ACE " << i;
    EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
        << where << ": ACE " << i << " is not inherited inside";
    EXPECT_EQ(ace->Mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS))
        << where << ": ACE " << i;
    granted.push_back(SidBytes(const_cast<DWORD*>(&ace->SidStart)));
  }
  std::sort(granted.begin(), granted.end());
  std::vector<std::vector<BYTE>> expected = {WellKnownSid(WinLocalSystemSid),
                                             WellKnownSid(WinBuiltinAdministratorsSid)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(granted, expected) << where << ": granted to others, or not to both";
}

TEST(ProtectedFolderSecurity, GrantsAdministratorsAndSystemAloneAndInheritsNothing) {
  const UniqueLocalMemory descriptor = ProtectedFolderSecurity();
  ASSERT_TRUE(descriptor);
  ExpectOnlyAdministratorsAndSystem(descriptor.get(), "as built");
}

TEST_F(HeldFile, TheFolderCarriesThatSecurity) {
  if (support::UnderWine()) {
    GTEST_SKIP() << "Wine keeps no security descriptor given to a folder: it makes one up from "
                    "the Unix permissions, so only the descriptor as built is read back here";
  }
  const GrantedPermit permit = Permit(copy_, TTrustPolicy());
  ASSERT_TRUE(permit.Granted());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(permit.Folder().c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  const UniqueLocalMemory owned(descriptor);
  ExpectOnlyAdministratorsAndSystem(descriptor, "read back from the folder");
}

// ---------------------------------------------------------------- removal

constexpr char kFileName[] = "VarnSetup.exe";
const TRestartRecords kNoRecords = TRestartRecords::Naming({});

TEST(RemoveFolderTree, RemovesTheFolderWithEverythingInIt) {
  const std::string folder = support::JoinPath(support::TempDirectory(), "tqp-shell-tree");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)) << support::LastErrorText();
  const std::string sub = support::JoinPath(folder, "sub");
  ASSERT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
  MakeEmptyFile(support::JoinPath(folder, "a.txt"));
  MakeEmptyFile(support::JoinPath(sub, "b.txt"));
  const std::string read_only = support::JoinPath(sub, "read-only.txt");
  MakeEmptyFile(read_only);
  ASSERT_TRUE(SetFileAttributesA(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(RemoveFolderTree(AnsiToWide(folder), kNoRecords));
  EXPECT_FALSE(Exists(folder)) << folder << " stayed";
  support::RemovePath(folder);
}

// What the restart records name stays for Windows to move when it next
// starts, and so do the folders that hold it; those are recorded for
// removal after it, deepest first, the folder itself last. Records that
// cannot be read name everything.
TEST(RemoveFolderTree, LeavesWhatTheRestartRecordsNameAndRecordsItsFoldersAfter) {
  // The scratch folder holds these; "" stands for the folder itself.
  constexpr const char* kFiles[] = {"a.dll", "b.txt", "sub\\c.dll", "sub\\d.txt", "whole\\e.txt"};
  constexpr const char* kFolders[] = {"sub", "whole"};
  const struct {
    const char* name;
    std::vector<const char*> named;  // null: records that cannot be read
    bool kept_for_a_program;
    std::vector<const char*> stays;
    std::vector<const char*> recorded;
  } kRows[] = {
      {"a file", {"a.dll"}, false, {"a.dll"}, {""}},
      {"a file in a folder", {"sub\\c.dll"}, false, {"sub\\c.dll"}, {"sub", ""}},
      {"a folder", {"whole"}, false, {"whole\\e.txt"}, {""}},
      {"a file by another case", {"A.DLL"}, false, {"a.dll"}, {""}},
      {"unreadable",
       {nullptr},
       false,
       {"a.dll", "b.txt", "sub\\c.dll", "sub\\d.txt", "whole\\e.txt"},
       {""}},
      {"nothing, kept for a program", {}, true, {}, {""}},
      {"a file, kept for a program", {"a.dll"}, true, {"a.dll"}, {""}},
  };
  for (const auto& row : kRows) {
    const support::PendingRenamesGuard pending;
    const ScratchFolder folder("tqp-restart-kept");
    for (const char* sub : kFolders)
      ASSERT_TRUE(CreateDirectoryA(folder.File(sub).c_str(), nullptr));
    for (const char* file : kFiles) MakeEmptyFile(folder.File(file));
    std::vector<WideString> sources;
    bool readable = true;
    for (const char* named : row.named) {
      if (!named)
        readable = false;
      else
        sources.push_back(AnsiToWide(folder.File(named)));
    }
    const TRestartRecords records =
        readable ? TRestartRecords::Naming(sources) : TRestartRecords::Unreadable();
    if (row.kept_for_a_program) {
      EmptyFolderUntilRestart(AnsiToWide(folder.Path()), records);
    } else {
      EXPECT_EQ(RemoveFolderTree(AnsiToWide(folder.Path()), records), row.stays.empty())
          << row.name;
    }
    for (const char* file : kFiles) {
      const bool stays = std::any_of(row.stays.begin(), row.stays.end(), [&](const char* s) {
        return support::SamePath(folder.File(s), folder.File(file));
      });
      EXPECT_EQ(Exists(folder.File(file)), stays) << row.name << ": " << file;
    }
    std::vector<std::string> expected;
    for (const char* path : row.recorded) {
      expected.push_back(*path ? folder.File(path) : folder.Path());
    }
    const std::vector<support::PendingRecord> added = pending.AddedRecords();
    ASSERT_EQ(added.size(), expected.size()) << row.name;
    for (size_t i = 0; i < added.size(); ++i) {
      EXPECT_TRUE(support::SamePath(added[i].source, expected[i]))
          << row.name << ": record " << i << " is " << added[i].source;
      EXPECT_EQ(added[i].target, "") << row.name << ": record " << i;
    }
  }
}

// An earlier setup program goes whatever its attributes. A file held open
// without sharing its deletion stays, with the attributes it was found with;
// a folder of that name stays too.
TEST(RemoveFileAnyway, RemovesAFileReadOnlyOrNotAndLeavesWhatItMayNot) {
  const ScratchFolder folder("tqp-shell-remove");
  const String file = folder.File(kFileName);
  const WideString path = AnsiToWide(file);
  MakeEmptyFile(file);
  ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(RemoveFileAnyway(path).Error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(Exists(file)) << "a read-only file stayed";
  EXPECT_EQ(RemoveFileAnyway(path).Error, static_cast<DWORD>(ERROR_SUCCESS)) << "nothing there";

  MakeEmptyFile(file);
  ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
  const DWORD found = GetFileAttributesA(file.c_str());
  ASSERT_NE(found & FILE_ATTRIBUTE_READONLY, 0u);
  {
    const UniqueHandle reader(CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader) << support::LastErrorText();
    EXPECT_EQ(RemoveFileAnyway(path).Error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  EXPECT_EQ(GetFileAttributesA(file.c_str()), found)
      << "the held file is gone or lost its attributes";
  ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(DeleteFileA(file.c_str()));

  ASSERT_TRUE(CreateDirectoryA(file.c_str(), nullptr));
  EXPECT_EQ(RemoveFileAnyway(path).Error, static_cast<DWORD>(ERROR_SUCCESS));
  const DWORD attributes = GetFileAttributesA(file.c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      << "the folder was removed";
}

// A link inside the folder to a folder outside it, which holds a file: the
// link goes, or is left, but nothing is removed through it.
TEST(RemoveFolderTree, NeverFollowsALinkInside) {
  const support::PendingRenamesGuard pending;
  std::unique_ptr<ScratchFolder> scratch;
  String tree;
  String kept;
  if (support::UnderWine()) {
    const String fixture = support::ToWindowsPath(kLinkFixtureFolder);
    tree = support::JoinPath(fixture, "tree");
    kept = support::JoinPath(fixture, "outside\\kept.txt");
    if (!Exists(kept) && !support::EnvironmentVariable(support::kMovedToVariable).empty()) {
      GTEST_SKIP() << "Wine makes no link, and the test kit carries none; on Windows the test "
                      "makes a junction";
    }
    ASSERT_TRUE(Exists(kept)) << kept << " is missing; run the test through ctest, whose "
                              << "link_fixture test makes it";
  } else {
    scratch = std::make_unique<ScratchFolder>("tqp-shell-link");
    tree = scratch->File("tree");
    const String outside = scratch->File("outside");
    ASSERT_TRUE(CreateDirectoryA(tree.c_str(), nullptr)) << support::LastErrorText();
    ASSERT_TRUE(CreateDirectoryA(outside.c_str(), nullptr)) << support::LastErrorText();
    kept = support::JoinPath(outside, "kept.txt");
    std::ofstream(kept) << "kept";
    ASSERT_TRUE(MakeJunction(AnsiToWide(support::JoinPath(tree, "link")), AnsiToWide(outside)))
        << support::LastErrorText();
  }
  const DWORD link = GetFileAttributesA(support::JoinPath(tree, "link").c_str());
  constexpr DWORD kFolderLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  ASSERT_TRUE(link != INVALID_FILE_ATTRIBUTES && (link & kFolderLink) == kFolderLink)
      << "no link to a folder: this shows nothing; attributes " << std::hex << link;
  const bool removed = RemoveFolderTree(AnsiToWide(tree), kNoRecords);
  std::cout << "removal through a link: " << removed << ", the folder "
            << (Exists(tree) ? "stayed" : "went") << "\n";
  std::ifstream in(kept);
  const std::string content{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(content, "kept") << kept << " was removed through the link";
  if (!support::UnderWine()) {
    EXPECT_TRUE(removed);
    EXPECT_FALSE(Exists(tree)) << tree << " stayed";
  }
}

// Files that a process holds open, between folders that each hold one too:
// the removal goes on past each, removes all the rest now and records each
// held file for removal when Windows next starts.
TEST(RemoveFolderTree, GoesOnPastWhatItCannotRemove) {
  const support::PendingRenamesGuard pending;
  const ScratchFolder folder("tqp-shell-held");
  std::vector<String> held;
  std::vector<String> removable;
  for (const char* name : {"a-held.txt", "b-sub", "c-held.txt", "d-sub", "e-held.txt", "f-sub"}) {
    const String path = folder.File(name);
    if (std::strstr(name, "-sub") == nullptr) {
      held.push_back(path);
      continue;
    }
    ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << support::LastErrorText();
    held.push_back(support::JoinPath(path, "held.txt"));
    removable.push_back(support::JoinPath(path, "free.txt"));
    MakeEmptyFile(removable.back());
  }
  std::vector<UniqueHandle> holders;
  for (const String& path : held) {
    holders.emplace_back(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holders.back()) << path << ": " << support::LastErrorText();
  }
  EXPECT_FALSE(RemoveFolderTree(AnsiToWide(folder.Path()), kNoRecords));
  for (const String& path : removable) EXPECT_FALSE(Exists(path)) << path << " stayed";
  const std::vector<std::string> recorded = pending.Added();
  for (const String& path : held) {
    EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(),
                            [&path](const std::string& r) { return support::SamePath(r, path); }))
        << path << " was not recorded; recorded: " << testing::PrintToString(recorded);
  }
}

}  // namespace

// ---------------------------------------------------------------- the child's side

namespace {

FARPROC StandInLookup(const char* dll, const char* function) {
  if (std::strcmp(function, "SystemFunction036") == 0) {
    return AsFarProc(reinterpret_cast<void*>(GuessableRandom));
  }
  return gRealLookup(dll, function);
}

}  // namespace

int main(int argc, char** argv) {
  return RunTestsOrChild(argc, argv, StandInLookup, kGuessedNameChild, GuessedNameChild);
}
