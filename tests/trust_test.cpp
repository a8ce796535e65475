// The check of a program file before it is started, on copies of the archive
// stand-in signed by the signed_files fixture with a throw-away authority.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Trustutil.h"
#include "WinHandles.h"
#include "process_runner.h"
#include "signed_files.h"
#include "win_util.h"

// Found by the test's printer through TRefusal's namespace.
void PrintTo(TRefusal refusal, std::ostream* out) {
  *out << "TRefusal " << static_cast<int>(refusal);
}

namespace {

using support::ToWindowsPath;

// Drives the pre-start check at three depths: the whole start permit on fixture files, the
// decision alone on hand-made signature answers, and the digests and folder security it rests on.
// Small helpers turn fixture paths into Windows paths, read certificates and build policies, which
// the tables of cases then combine with files. The permit tests make real folders under the
// Windows folder's Temp, so a permit must be out of scope before its folder is looked for. The
// fixture class gives those tests a scratch copy they can hold open, while the failing write
// routine stands in for a full disk.
WideString Wide(const std::string& text) { return WideString(text.begin(), text.end()); }

WideString WindowsPath(const char* unix_path) { return Wide(ToWindowsPath(unix_path)); }

// Where the permits make their folders: the Windows folder's Temp.
const std::string kWindowsFolder = support::WindowsDirectory();
// Built from kWindowsFolder, so it has to stay below it: constants in one source file are
// initialised in the order they are written, and the other order would join an unconstructed
// string.
const std::string kProtectedParent = support::JoinPath(kWindowsFolder, "Temp");
constexpr char kProtectedPrefix[] = "TQuillpak-";
// 128 bits in hex.
constexpr size_t kRandomNameLength = 32;

// Cuts each wide character down to one char, which keeps ASCII paths intact but would garble other
// text.
std::string Narrow(const WideString& text) { return std::string(text.begin(), text.end()); }

// The permits' folders that stand now.
std::vector<std::string> ProtectedFolders() {
  // Matches by prefix alone, so folders of permits held by other processes are listed too. A test
  // that expects an empty list therefore needs its own permits to be gone first.
  return support::FilesMatching(kProtectedParent, std::string(kProtectedPrefix) + "*");
}

// Passes the real WriteFile unless a test hands in its own routine, which is how a failed copy is
// produced without filling a disk.
TStartPermit Permit(const std::string& path, const TTrustPolicy& policy,
                    TWriteFile write = WriteFile) {
  return TStartPermit(Wide(path), Wide(kWindowsFolder), policy, write);
}

// Reads the file's raw bytes. A file that cannot be opened yields no bytes, just like an empty
// one, and both throw; otherwise a missing fixture would quietly turn into the empty certificate
// that Publisher::kEmpty stands for.
TCertificate ReadCertificate(const char* unix_path) {
  std::ifstream in(ToWindowsPath(unix_path), std::ios::binary);
  TCertificate bytes{std::istreambuf_iterator<char>(in), {}};
  if (bytes.empty()) throw std::runtime_error(std::string("no certificate in ") + unix_path);
  return bytes;
}

// Turns a missing digest into an exception, so that a failure of the hashing cannot pass for a pin
// or an expected value.
TSha256 Digest(const TCertificate& bytes) {
  const std::optional<TSha256> digest = Sha256(bytes.data(), bytes.size());
  if (!digest) throw std::runtime_error("no SHA-256");
  return *digest;
}

// The digest of a whole file, read here, apart from the launcher's own reading.
TSha256 FileDigest(const char* unix_path) { return Digest(ReadCertificate(unix_path)); }

// The publisher a policy is to name. kNone and kEmpty differ: the first leaves the policy without
// a publisher, so an unsigned file may start, while the second names a publisher whose certificate
// has no bytes, which must refuse even a properly signed file.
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
  // Reached only with a value outside the enumerators, since each of them returns inside the
  // switch.
  return std::nullopt;
}

// Sets the publisher's certificate and no pin. With Publisher::kNone the policy stays as it was
// constructed, asking nothing of the file.
TTrustPolicy Unpinned(Publisher publisher) {
  TTrustPolicy policy;
  policy.Publisher = PublisherOf(publisher);
  return policy;
}

constexpr char kMissingFile[] = "/nonexistent/varnholt.exe";

// Both signers carry the same name, so only the certificate tells them apart.
// A missing file is no refusal of the check's: no copy was made to check.
constexpr struct {
  const char* name;
  const char* file;
  Publisher publisher;
  bool granted;
  // Read together with granted: false with kNone means that the permit failed before the check
  // could refuse anything, as for the missing file.
  TRefusal refusal;
} kCases[] = {
    {"signed by the publisher", signed_files::kArchiveByPublisher, Publisher::kPublisher, true,
     TRefusal::kNone},
    {"signed by the other signer", signed_files::kArchiveByOther, Publisher::kPublisher, false,
     TRefusal::kPublisher},
    {"the publisher's, for the other signer", signed_files::kArchiveByPublisher, Publisher::kOther,
     false, TRefusal::kPublisher},
    {"changed after signing", signed_files::kArchiveChangedAfterSigning, Publisher::kPublisher,
     false, TRefusal::kPublisher},
    {"its signature forged", signed_files::kArchiveWithForgedSignature, Publisher::kPublisher,
     false, TRefusal::kPublisher},
    {"unsigned", signed_files::kUnsignedArchive, Publisher::kPublisher, false,
     TRefusal::kPublisher},
    {"missing", kMissingFile, Publisher::kPublisher, false, TRefusal::kNone},
    {"signed, for an unreadable publisher", signed_files::kArchiveByPublisher, Publisher::kEmpty,
     false, TRefusal::kPublisher},
    {"unsigned, for an unsigned program", signed_files::kUnsignedArchive, Publisher::kNone, true,
     TRefusal::kNone},
    {"missing, for an unsigned program", kMissingFile, Publisher::kNone, false, TRefusal::kNone},
};

// Each permit is a local of the loop body, so its folder must be gone before the next case begins.
// That is why one look after the loop is enough to catch a folder left by a granted or a refused
// case.
TEST(StartPermit, GrantedOnlyForAnIntactSignatureOfThePublisher) {
  for (const auto& c : kCases) {
    // Built without a write routine, so this also goes through the constructor's own default.
    const TStartPermit permit(WindowsPath(c.file), Wide(kWindowsFolder), Unpinned(c.publisher));
    EXPECT_EQ(permit.Granted(), c.granted) << c.name;
    EXPECT_EQ(permit.Refusal(), c.refusal) << c.name;
  }
  EXPECT_TRUE(ProtectedFolders().empty()) << "a permit left its folder behind";
}

// ---------------------------------------------------------------- SHA-256

std::string Hex(const TSha256& digest) {
  // Each byte gives two digits, high half first: 0xe3 gives 14 and 3, so "e3". BYTE is unsigned,
  // so the shift stays within 0 to 15 and inside the digits.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const BYTE byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

TEST(Sha256, GivesTheStandardDigests) {
  // FIPS 180-2's examples.
  const std::string abc = "abc";
  // Zero bytes at a null pointer are valid input with a digest of their own, not a failure.
  const std::optional<TSha256> empty = Sha256(nullptr, 0);
  const std::optional<TSha256> digest =
      Sha256(reinterpret_cast<const BYTE*>(abc.data()), abc.size());
  // Stops here if either is missing, because the lines below dereference both.
  ASSERT_TRUE(empty && digest);
  EXPECT_EQ(Hex(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Over the whole file through the handle, in chunks, wherever the handle's
// file pointer stood: the same digest as the bytes read in one piece here.
TEST(Sha256, OfAFileIsOfAllItsBytesFromTheFirst) {
  const std::string path = ToWindowsPath(signed_files::kArchiveByPublisher);
  const UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file) << support::LastErrorText();
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(file.get(), &size));
  // More than one chunk, so that the chunks' order and offsets count.
  ASSERT_GT(size.QuadPart, 64 * 1024);
  // Leaves the file pointer 100 bytes in. A routine that read on from the current position would
  // skip those bytes and give another digest.
  SetFilePointer(file.get(), 100, nullptr, FILE_BEGIN);
  const std::optional<TSha256> digest = FileSha256(file.get());
  ASSERT_TRUE(digest);
  EXPECT_EQ(Hex(*digest), Hex(FileDigest(signed_files::kArchiveByPublisher)));
}

// ---------------------------------------------------------------- the status table

// WinVerifyTrust's answers, with what a program accepts without a publisher
// pin and under one, for a signature whose own verification passed and was
// made by the publisher. Wine returns none of the chain and time answers; the
// files below stand behind the answers it does give.
constexpr struct {
  const char* name;
  LONG status;
  // Without a pin only ERROR_SUCCESS is accepted, and then only if the signer is the named
  // publisher.
  bool unpinned;
  // A pin also accepts the six answers that fault the chain or the validity period, because the
  // pinned certificate itself vouches for the signer. Answers about the file, the signature,
  // revocation or distrust stay refusals under a pin.
  bool pinned;
} kAnswers[] = {
    {"trusted", ERROR_SUCCESS, true, true},
    {"untrusted root", CERT_E_UNTRUSTEDROOT, false, true},
    {"untrusted test root", CERT_E_UNTRUSTEDTESTROOT, false, true},
    {"untrusted authority", CERT_E_UNTRUSTEDCA, false, true},
    {"no chain to be built", CERT_E_CHAINING, false, true},
    {"expired or not yet valid", CERT_E_EXPIRED, false, true},
    {"validity periods not nested", CERT_E_VALIDITYPERIODNESTING, false, true},
    {"no signature", TRUST_E_NOSIGNATURE, false, false},
    {"changed file", TRUST_E_BAD_DIGEST, false, false},
    {"certificate's signature broken", TRUST_E_CERT_SIGNATURE, false, false},
    {"no signer certificate", TRUST_E_NO_SIGNER_CERT, false, false},
    {"time stamp broken", TRUST_E_TIME_STAMP, false, false},
    {"subject form unknown", TRUST_E_SUBJECT_FORM_UNKNOWN, false, false},
    {"provider unknown", TRUST_E_PROVIDER_UNKNOWN, false, false},
    {"action unknown", TRUST_E_ACTION_UNKNOWN, false, false},
    {"subject not trusted", TRUST_E_SUBJECT_NOT_TRUSTED, false, false},
    {"explicitly distrusted", TRUST_E_EXPLICIT_DISTRUST, false, false},
    {"revoked", CERT_E_REVOKED, false, false},
    {"revoked, by the message", CRYPT_E_REVOKED, false, false},
    {"security settings", CRYPT_E_SECURITY_SETTINGS, false, false},
    {"file format unknown", CRYPT_E_FILE_ERROR, false, false},
    {"wrong usage", CERT_E_WRONG_USAGE, false, false},
    {"system error", TRUST_E_SYSTEM_ERROR, false, false},
    {"file missing", static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), false, false},
};

// Pins the SHA-256 of the certificate and leaves Publisher unset, so the pin alone names the
// signer. Publisher::kNone must not be passed: there would be no certificate to dereference.
TTrustPolicy PinnedTo(Publisher publisher) {
  TTrustPolicy policy;
  policy.PublisherPin = Digest(*PublisherOf(publisher));
  return policy;
}

// Fills in the result of a check by hand, so that answers which Wine does not return are covered
// too. The steps below change one field at a time on the same object, so their order matters:
// SignatureVerified is put back to true before the signer is cleared, which leaves the missing
// signer as the sole reason to refuse.
TEST(TrustAnswers, AcceptedAsTheTableSays) {
  const TCertificate publisher = *PublisherOf(Publisher::kPublisher);
  for (const auto& a : kAnswers) {
    TSignatureCheck check;
    check.Status = a.status;
    check.SignatureVerified = true;
    check.Signer = publisher;
    // For an untrusted root this line expects false and the next one true, with the same signer
    // and the same verified signature; the pin makes the whole difference.
    EXPECT_EQ(SignatureAccepted(check, Unpinned(Publisher::kPublisher)), a.unpinned) << a.name;
    EXPECT_EQ(SignatureAccepted(check, PinnedTo(Publisher::kPublisher)), a.pinned) << a.name;
    // Another signer, pinned or not, counts for nothing.
    EXPECT_FALSE(SignatureAccepted(check, Unpinned(Publisher::kOther))) << a.name;
    EXPECT_FALSE(SignatureAccepted(check, PinnedTo(Publisher::kOther))) << a.name;
    // Nor does an answer whose signature did not verify, but a trusted one,
    // which Windows gives only after it did.
    check.SignatureVerified = false;
    // With "expired", which the pin accepted above, the answer must now turn to false. Only the
    // ERROR_SUCCESS row stays accepted.
    EXPECT_EQ(SignatureAccepted(check, PinnedTo(Publisher::kPublisher)), a.status == ERROR_SUCCESS)
        << a.name << ", signature not verified";
    // Nor no signer at all.
    check.SignatureVerified = true;
    check.Signer.clear();
    EXPECT_FALSE(SignatureAccepted(check, PinnedTo(Publisher::kPublisher))) << a.name;
  }
}

// The files behind the answers that Wine gives, through the whole decision,
// under each kind of policy. Wine accepts the throw-away authority's root,
// which no store holds, so the signed files answer "trusted".
enum class Policy { kPublisher, kPublisherPin, kArchivePin, kBothPins, kOtherPin };

// Turns an enumerator into a policy, reading the certificates and the archive afresh at each call.
// The archive pins are taken from the file signed by the publisher, so the other files in the
// table cannot match them, however well they are signed.
TTrustPolicy PolicyOf(Policy policy) {
  TTrustPolicy result;
  switch (policy) {
    case Policy::kPublisher:
      return Unpinned(Publisher::kPublisher);
    case Policy::kPublisherPin:
      return PinnedTo(Publisher::kPublisher);
    case Policy::kOtherPin:
      return PinnedTo(Publisher::kOther);
    case Policy::kArchivePin:
      result.ArchivePin = FileDigest(signed_files::kArchiveByPublisher);
      return result;
    case Policy::kBothPins:
      // The assignment replaces the whole policy, so the archive pin has to be set after it.
      result = PinnedTo(Publisher::kPublisher);
      result.ArchivePin = FileDigest(signed_files::kArchiveByPublisher);
      return result;
  }
  return result;
}

constexpr struct {
  const char* name;
  const char* file;
  LONG status;  // WinVerifyTrust's answer under Wine
  // Whether the signature itself verified, apart from the status: a changed file and an unsigned
  // one both give false here, with different answers in status.
  bool verified;
  // The answer under Policy::kPublisher, kPublisherPin, kArchivePin,
  // kBothPins, kOtherPin. Under both pins the archive pin answers first.
  TRefusal refusal[5];
} kFiles[] = {
    {"signed by the publisher",
     signed_files::kArchiveByPublisher,
     ERROR_SUCCESS,
     true,
     {TRefusal::kNone, TRefusal::kNone, TRefusal::kNone, TRefusal::kNone, TRefusal::kPublisher}},
    {"signed by the other signer",
     signed_files::kArchiveByOther,
     ERROR_SUCCESS,
     true,
     {TRefusal::kPublisher, TRefusal::kPublisher, TRefusal::kArchive, TRefusal::kArchive,
      TRefusal::kNone}},
    {"changed after signing",
     signed_files::kArchiveChangedAfterSigning,
     TRUST_E_BAD_DIGEST,
     false,
     {TRefusal::kPublisher, TRefusal::kPublisher, TRefusal::kArchive, TRefusal::kArchive,
      TRefusal::kPublisher}},
    {"unsigned",
     signed_files::kUnsignedArchive,
     TRUST_E_NOSIGNATURE,
     false,
     {TRefusal::kPublisher, TRefusal::kPublisher, TRefusal::kArchive, TRefusal::kArchive,
      TRefusal::kPublisher}},
};

// Checks the two stages separately on one open handle: first what CheckSignature reports, then
// what MayStart makes of it under the five policies. When a row fails, this shows whether the
// reading of the signature or the decision went wrong.
TEST(TrustAnswers, OfRealFilesThroughTheWholeDecision) {
  for (const auto& f : kFiles) {
    const WideString path = WindowsPath(f.file);
    // The handle stays open for the whole row and shares reading only, so the file cannot be
    // opened for writing between the calls.
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << f.name << ": " << support::LastErrorText();
    const TSignatureCheck check = CheckSignature(file.get(), path);
    EXPECT_EQ(check.Status, f.status) << f.name;
    EXPECT_EQ(check.SignatureVerified, f.verified) << f.name;
    for (const Policy policy : {Policy::kPublisher, Policy::kPublisherPin, Policy::kArchivePin,
                                Policy::kBothPins, Policy::kOtherPin}) {
      // The enumerator's value is the column: kArchivePin is 2, so it picks the third refusal of
      // the row. Reordering Policy without reordering the columns would compare the wrong answers.
      EXPECT_EQ(MayStart(file.get(), path, PolicyOf(policy)), f.refusal[static_cast<int>(policy)])
          << f.name << ", policy " << static_cast<int>(policy);
    }
  }
}

// The file whose signature value was changed: Wine answers with its own code
// for a signature that does not verify; whatever it is, nothing accepts it.
TEST(TrustAnswers, AForgedSignatureIsRefusedUnderEveryPolicy) {
  const WideString path = WindowsPath(signed_files::kArchiveWithForgedSignature);
  const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file) << support::LastErrorText();
  const TSignatureCheck check = CheckSignature(file.get(), path);
  std::cout << "WinVerifyTrust on a forged signature: 0x" << std::hex
            << static_cast<unsigned long>(check.Status) << std::dec << "\n";
  EXPECT_NE(check.Status, ERROR_SUCCESS);
  EXPECT_FALSE(check.SignatureVerified);
  for (const Policy policy : {Policy::kPublisher, Policy::kPublisherPin, Policy::kBothPins}) {
    // Under both pins the archive pin answers first. Its digest is that of the intact file, so the
    // forged one is refused as the wrong archive before its signer counts.
    const TRefusal expected =
        policy == Policy::kBothPins ? TRefusal::kArchive : TRefusal::kPublisher;
    EXPECT_EQ(MayStart(file.get(), path, PolicyOf(policy)), expected) << static_cast<int>(policy);
  }
}

TEST(ProgramTrustPolicy, IsEmptyForAnUnsignedUnpinnedProgram) {
  EXPECT_TRUE(ProgramTrustPolicy().Empty());
}

TEST(ProgramPublisher, IsNoneForAnUnsignedProgram) { EXPECT_FALSE(ProgramPublisher().has_value()); }

// A scratch copy of the publisher's signed stand-in, which the test may try
// to change, rename and delete.
class HeldFile : public testing::Test {
 protected:
  // Runs once the members below exist, so the folder is there to copy into. A failed assertion
  // here keeps the test body from running without its file.
  void SetUp() override {
    ASSERT_TRUE(
        CopyFileA(ToWindowsPath(signed_files::kArchiveByPublisher).c_str(), copy_.c_str(), FALSE))
        << support::LastErrorText();
  }
  // Tries an open and closes it at once, so the probe itself leaves no hold on the file. The
  // sharing argument says what other holders may be doing: with 0 the open succeeds only if nobody
  // else has the file open for reading, writing or deleting.
  static bool CanOpen(const std::string& path, DWORD access, DWORD sharing) {
    const UniqueHandle file(CreateFileA(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    return static_cast<bool>(file);
  }
  // Allows other holders everything, so an open refused with this mode was refused by the sharing
  // of the one who holds the file, not by the probe's own demands.
  static constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

  // The process id keeps two test runs at the same time out of each other's folder. It must be
  // declared before the paths below, which are built from it; members are initialised in the order
  // of declaration.
  const support::ScopedFolder folder_{support::JoinPath(
      support::TempDirectory(), "tqp-trust-" + std::to_string(GetCurrentProcessId()))};
  const std::string copy_ = support::JoinPath(folder_.path(), "varnholt.exe");
  const std::string renamed_ = support::JoinPath(folder_.path(), "renamed.exe");
};

// A file that cannot be opened reads as empty text.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(in), {}};
}

TEST_F(HeldFile, RunsACopyInANewFolderThatNoOneElseCanChangeUntilThePermitGoes) {
  // The two paths are kept outside the inner block, because the permit that knows them is gone
  // when they are looked for at the end.
  std::string copy;
  std::string folder;
  {
    const TStartPermit permit = Permit(copy_, Unpinned(Publisher::kPublisher));
    ASSERT_TRUE(permit.Granted());
    EXPECT_EQ(permit.Error(), static_cast<DWORD>(ERROR_SUCCESS));
    copy = Narrow(permit.Path());
    folder = Narrow(permit.Folder());
    EXPECT_TRUE(support::SamePath(copy, support::JoinPath(folder, "varnholt.exe"))) << copy;
    // What follows the last backslash: for a folder "C:\windows\Temp\TQuillpak-" with its 32
    // digits, the name has 10 + 32 = 42 characters.
    const std::string name = folder.substr(folder.find_last_of('\\') + 1);
    EXPECT_TRUE(support::SamePath(folder.substr(0, folder.find_last_of('\\')), kProtectedParent))
        << folder;
    // An assertion rather than an expectation, since the digit check below steps over the prefix
    // and needs a name at least that long.
    ASSERT_EQ(name.size(), std::strlen(kProtectedPrefix) + kRandomNameLength) << name;
    // Searching backwards from position 0 can match only at the very start, so the result is 0 or
    // npos.
    EXPECT_EQ(name.rfind(kProtectedPrefix, 0), 0u) << name;
    // The digits are taken as unsigned char because isxdigit is undefined for negative values.
    EXPECT_TRUE(std::all_of(name.begin() + std::strlen(kProtectedPrefix), name.end(),
                            [](unsigned char c) { return std::isxdigit(c) != 0; }))
        << name;
    EXPECT_EQ(ReadAll(copy), ReadAll(copy_)) << "the copy's bytes differ";
    // The original is let go once copied; the copy is held.
    EXPECT_TRUE(CanOpen(copy_, GENERIC_WRITE | DELETE, 0)) << "the original is still held";
    EXPECT_FALSE(CanOpen(copy, GENERIC_WRITE, kShareAll)) << "opened for writing";
    // Renaming and deleting both need delete access to the file, which the permit's hold has to
    // deny along with writing.
    EXPECT_FALSE(MoveFileA(copy.c_str(), (copy + ".moved").c_str())) << "renamed";
    EXPECT_FALSE(DeleteFileA(copy.c_str())) << "deleted";
    // It can still be started: the program runs (and, given no switches,
    // ends with its own code for switches of another shape).
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // Quoted, so that a path with spaces is read as one argument, and kept in a string because
    // CreateProcess takes a writable buffer.
    std::string command = "\"" + copy + "\"";
    ASSERT_TRUE(CreateProcessA(copy.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process))
        << support::LastErrorText();
    // Declared after the permit, so both handles are closed before the permit goes and clears its
    // folder.
    const UniqueHandle process_handle(process.hProcess);
    const UniqueHandle thread_handle(process.hThread);
    // Without the wait, the exit code could still be STILL_ACTIVE, and the running program would
    // keep its file from being deleted.
    ASSERT_EQ(WaitForSingleObject(process.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD exit_code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process.hProcess, &exit_code));
    constexpr DWORD kBadSwitchesExitCode = 2;
    EXPECT_EQ(exit_code, kBadSwitchesExitCode);
    // What the children leave in their folder goes with it.
    std::ofstream(support::JoinPath(folder, "left.txt")) << "left";
    // A folder inside with a file in it, since Windows removes only empty folders: the clean-up
    // has to go down into it first.
    ASSERT_TRUE(CreateDirectoryA(support::JoinPath(folder, "sub").c_str(), nullptr));
    std::ofstream(support::JoinPath(folder, "sub\\left.txt")) << "left";
  }
  EXPECT_FALSE(support::FileExists(copy)) << copy << " stayed";
  EXPECT_FALSE(support::FileExists(folder)) << folder << " stayed";
}

// Both permits stand at the same time on the same original, so neither name is free for reuse, and
// the first must not keep the second from reading the file.
TEST_F(HeldFile, EveryPermitHasAFolderOfItsOwn) {
  const TStartPermit first = Permit(copy_, Unpinned(Publisher::kNone));
  const TStartPermit second = Permit(copy_, Unpinned(Publisher::kNone));
  ASSERT_TRUE(first.Granted());
  ASSERT_TRUE(second.Granted());
  EXPECT_NE(Narrow(first.Folder()), Narrow(second.Folder()));
}

TEST_F(HeldFile, RefusedWhileSomeoneHoldsItForWriting) {
  // The writer shares everything, so the sharing violation can only come from the permit's own
  // open, which does not put up with a writer. Were writing tolerated, the bytes could change
  // while they are copied.
  const UniqueHandle writer(CreateFileA(copy_.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer) << support::LastErrorText();
  // With and without a publisher, to show that the hold fails before any question of a signature
  // arises.
  for (const Publisher publisher : {Publisher::kPublisher, Publisher::kNone}) {
    const TStartPermit permit = Permit(copy_, Unpinned(publisher));
    EXPECT_FALSE(permit.Granted());
    EXPECT_EQ(permit.Error(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(permit.Path().empty());
  }
  EXPECT_TRUE(ProtectedFolders().empty()) << "a folder was made for nothing";
}

// Has the shape of WriteFile, calling convention included, so that it fits the permit's write
// parameter. It reports no bytes written and fails as a full disk does.
BOOL WINAPI DiskFull(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
  *written = 0;
  // Callers learn the reason from the thread's last error. The permit must save it before cleaning
  // up, since later Windows calls may overwrite it.
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

TEST_F(HeldFile, NotGrantedAndLeavesNothingWhenTheCopyCannotBeWritten) {
  {
    const TStartPermit permit = Permit(copy_, Unpinned(Publisher::kNone), DiskFull);
    EXPECT_FALSE(permit.Granted());
    EXPECT_EQ(permit.Error(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_TRUE(permit.Path().empty());
  }
  EXPECT_TRUE(ProtectedFolders().empty()) << "the folder stayed";
  EXPECT_TRUE(CanOpen(copy_, GENERIC_WRITE | DELETE, 0)) << "the original is still held";
}

// Reads back what a security descriptor says: its owner, whether its DACL
// is protected, and each ACE of the DACL.
struct Ace {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::vector<BYTE> sid;
};

// Copies the SID out of the descriptor into bytes that can be compared and sorted by value.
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
  // Cuts the buffer to the size Windows reports. The unused tail would otherwise make equal SIDs
  // of different buffer lengths compare unequal.
  sid.resize(size);
  return sid;
}

// Checks the owner, the protection from inheritance and the list of grants in turn. An assertion
// that fails leaves only this function, so the later checks are skipped but the calling test goes
// on. The pointers it obtains lead into the descriptor, which stays the caller's to free.
void ExpectOnlyAdministratorsAndSystem(PSECURITY_DESCRIPTOR descriptor, const char* where) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) << where;
  ASSERT_NE(owner, nullptr) << where << ": no owner";
  EXPECT_EQ(SidBytes(owner), WellKnownSid(WinBuiltinAdministratorsSid)) << where << ": owner";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision)) << where;
  // The protected flag keeps entries of the parent folder from being added to this list.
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
    // Masked first, so that the entry must hold every bit of FILE_ALL_ACCESS, while bits beyond it
    // do not matter.
    EXPECT_EQ(ace->Mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS))
        << where << ": ACE " << i;
    // The SID lies inside the entry and begins at SidStart, so that field's address is the SID.
    granted.push_back(SidBytes(const_cast<DWORD*>(&ace->SidStart)));
  }
  // Both lists are sorted because the order of the entries is of no account. Comparing them whole
  // also catches a third grant or one account listed twice.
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
  // Held to the end of the test, because the folder whose security is read goes with it.
  const TStartPermit permit = Permit(copy_, Unpinned(Publisher::kNone));
  ASSERT_TRUE(permit.Granted());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(permit.Folder().c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  // GetNamedSecurityInfo allocates the descriptor and leaves it to the caller to free with
  // LocalFree. Owning it before the checks frees it however they end.
  const UniqueLocalMemory owned(descriptor);
  ExpectOnlyAdministratorsAndSystem(descriptor, "read back from the folder");
}

}  // namespace
