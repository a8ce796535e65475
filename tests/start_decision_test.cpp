// The check of a program file before it is started, on copies of the archive
// stand-in signed by the signed_files fixture with a throw-away authority.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SystemLibraries.h"
#include "StartDecision.h"
#include "WinHandles.h"
#include "signed_files.h"
#include "signer_pins.h"
#include "stand_in_child.h"
#include "win_util.h"

namespace {

using support::ToWindowsPath;

// The digest of a whole file, read here, apart from the launcher's own reading.
TSha256 FileDigest(const char* unix_path) { return Digest(ReadCertificate(unix_path)); }

TTrustPolicy SignedWithoutPin() {
  TTrustPolicy policy;
  policy.Signed = true;
  return policy;
}

// ---------------------------------------------------------------- SHA-256

std::string Hex(const TSha256& digest) {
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
  const std::optional<TSha256> empty = Sha256(nullptr, 0);
  const std::optional<TSha256> digest =
      Sha256(reinterpret_cast<const BYTE*>(abc.data()), abc.size());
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
  SetFilePointer(file.get(), 100, nullptr, FILE_BEGIN);
  const std::optional<TSha256> digest = FileSha256(file.get());
  ASSERT_TRUE(digest);
  EXPECT_EQ(Hex(*digest), Hex(FileDigest(signed_files::kArchiveByPublisher)));
}

// ---------------------------------------------------------------- the status table

// WinVerifyTrust's answers, with what a publisher pin accepts, for a
// signature whose own verification passed and was made by the publisher. Wine returns none of the
// chain and time answers; the files below stand behind the answers it does give.
constexpr struct {
  const char* name;
  LONG status;
  bool pinned;
} kAnswers[] = {
    {"trusted", ERROR_SUCCESS, true},
    {"untrusted root", CERT_E_UNTRUSTEDROOT, true},
    {"untrusted test root", CERT_E_UNTRUSTEDTESTROOT, true},
    {"untrusted authority", CERT_E_UNTRUSTEDCA, true},
    {"no chain to be built", CERT_E_CHAINING, true},
    {"expired or not yet valid", CERT_E_EXPIRED, true},
    {"validity periods not nested", CERT_E_VALIDITYPERIODNESTING, true},
    {"no signature", TRUST_E_NOSIGNATURE, false},
    {"changed file", TRUST_E_BAD_DIGEST, false},
    {"certificate's signature broken", TRUST_E_CERT_SIGNATURE, false},
    {"no signer certificate", TRUST_E_NO_SIGNER_CERT, false},
    {"time stamp broken", TRUST_E_TIME_STAMP, false},
    {"subject form unknown", TRUST_E_SUBJECT_FORM_UNKNOWN, false},
    {"provider unknown", TRUST_E_PROVIDER_UNKNOWN, false},
    {"action unknown", TRUST_E_ACTION_UNKNOWN, false},
    {"subject not trusted", TRUST_E_SUBJECT_NOT_TRUSTED, false},
    {"explicitly distrusted", TRUST_E_EXPLICIT_DISTRUST, false},
    {"revoked", CERT_E_REVOKED, false},
    {"revoked, by the message", CRYPT_E_REVOKED, false},
    {"security settings", CRYPT_E_SECURITY_SETTINGS, false},
    {"file format unknown", CRYPT_E_FILE_ERROR, false},
    {"wrong usage", CERT_E_WRONG_USAGE, false},
    {"system error", TRUST_E_SYSTEM_ERROR, false},
    {"file missing", static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), false},
};

TEST(TrustAnswers, AcceptedAsTheTableSays) {
  const TCertificate publisher = CertificateOf(Publisher::kPublisher);
  for (const auto& a : kAnswers) {
    TSignatureCheck check;
    check.Status = a.status;
    check.SignatureVerified = true;
    check.Signer = publisher;
    EXPECT_EQ(SignatureAccepted(check, PinnedTo(Publisher::kPublisher)), a.pinned) << a.name;
    // Another signer counts for nothing.
    EXPECT_FALSE(SignatureAccepted(check, PinnedTo(Publisher::kOther))) << a.name;
    // Nor does an answer whose signature did not verify, but a trusted one,
    // which Windows gives only after it did.
    check.SignatureVerified = false;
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
enum class Policy {
  kUnsigned,
  kSignedWithoutPin,
  kPublisherPin,
  kArchivePin,
  kSignedArchivePin,
  kBothPins,
  kOtherPin,
  kCount
};

TTrustPolicy PolicyOf(Policy policy) {
  TTrustPolicy result;
  switch (policy) {
    case Policy::kUnsigned:
    case Policy::kCount:
      break;
    case Policy::kSignedWithoutPin:
      return SignedWithoutPin();
    case Policy::kPublisherPin:
      return PinnedTo(Publisher::kPublisher);
    case Policy::kOtherPin:
      return PinnedTo(Publisher::kOther);
    case Policy::kArchivePin:
    case Policy::kSignedArchivePin:
      result.Signed = policy == Policy::kSignedArchivePin;
      result.ArchivePin = FileDigest(signed_files::kArchiveByPublisher);
      break;
    case Policy::kBothPins:
      result = PinnedTo(Publisher::kPublisher);
      result.Signed = true;
      result.ArchivePin = FileDigest(signed_files::kArchiveByPublisher);
      break;
  }
  return result;
}

constexpr TRefusal kNone = TRefusal::kNone;
constexpr TRefusal kNoPin = TRefusal::kSignedWithoutPin;
constexpr TRefusal kSigner = TRefusal::kPublisher;
constexpr TRefusal kBytes = TRefusal::kArchive;

constexpr struct {
  const char* name;
  const char* file;
  LONG status;  // WinVerifyTrust's answer under Wine
  bool verified;
  // Under each Policy, in its order.
  TRefusal refusal[static_cast<int>(Policy::kCount)];
} kFiles[] = {
    {"signed by the publisher",
     signed_files::kArchiveByPublisher,
     ERROR_SUCCESS,
     true,
     {kNone, kNoPin, kNone, kNone, kNone, kNone, kSigner}},
    {"signed by the other signer",
     signed_files::kArchiveByOther,
     ERROR_SUCCESS,
     true,
     {kNone, kNoPin, kSigner, kBytes, kBytes, kBytes, kNone}},
    {"changed after signing",
     signed_files::kArchiveChangedAfterSigning,
     TRUST_E_BAD_DIGEST,
     false,
     {kNone, kNoPin, kSigner, kBytes, kBytes, kBytes, kSigner}},
    {"unsigned",
     signed_files::kUnsignedArchive,
     TRUST_E_NOSIGNATURE,
     false,
     {kNone, kNoPin, kSigner, kBytes, kBytes, kBytes, kSigner}},
};

TEST(TrustAnswers, OfRealFilesThroughTheWholeDecision) {
  for (const auto& f : kFiles) {
    const WideString path = WindowsPath(f.file);
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << f.name << ": " << support::LastErrorText();
    const TSignatureCheck check = CheckSignature(file.get(), path);
    EXPECT_EQ(check.Status, f.status) << f.name;
    EXPECT_EQ(check.SignatureVerified, f.verified) << f.name;
    for (int policy = 0; policy < static_cast<int>(Policy::kCount); ++policy) {
      EXPECT_EQ(MayStart(file.get(), path, PolicyOf(static_cast<Policy>(policy))),
                f.refusal[policy])
          << f.name << ", policy " << policy;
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
  for (const Policy policy : {Policy::kPublisherPin, Policy::kBothPins}) {
    const TRefusal expected =
        policy == Policy::kBothPins ? TRefusal::kArchive : TRefusal::kPublisher;
    EXPECT_EQ(MayStart(file.get(), path, PolicyOf(policy)), expected) << static_cast<int>(policy);
  }
}

TEST(ProgramTrustPolicy, IsEmptyForAnUnsignedUnpinnedProgram) {
  const TTrustPolicy policy = ProgramTrustPolicy();
  EXPECT_FALSE(policy.Signed);
  EXPECT_FALSE(policy.PublisherPin);
  EXPECT_FALSE(policy.ArchivePin);
}

// Read from the headers of the image as mapped, never from a file.
TEST(ImageSigned, TellsWhetherAMappedImageCarriesASignature) {
  for (const auto& [file, carries] : {std::pair{signed_files::kArchiveByPublisher, true},
                                      std::pair{signed_files::kUnsignedArchive, false}}) {
    const std::string path = ToWindowsPath(file);
    const HMODULE image = LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(image, nullptr) << path << ": " << support::LastErrorText();
    EXPECT_EQ(ImageSigned(image), carries) << path;
    FreeLibrary(image);
  }
  EXPECT_FALSE(ImageSigned(GetModuleHandleW(nullptr))) << "this test program is unsigned";
}

// ---------------------------------------------------------------- in a child process
// What the provider recorded of a signature by the publisher that Windows
// cannot chain to a trusted root: every step passed but, when
// gSignatureStepFails, the one that verifies the signer's own signature.
// Wine never writes such a record, so the three functions stand in.
bool gSignatureStepFails = false;
TCertificate gSignerBytes;
CERT_CONTEXT gSignerCertificate{};
CRYPT_PROVIDER_CERT gChain[1]{};
CRYPT_PROVIDER_SGNR gSigner{};
DWORD gStepErrors[TRUSTERROR_MAX_STEPS]{};
CRYPT_PROVIDER_DATA gProvider{};

LONG WINAPI UntrustedRootVerify(HWND, GUID*, LPVOID data) {
  auto& trust = *static_cast<WINTRUST_DATA*>(data);
  if (trust.dwStateAction != WTD_STATEACTION_VERIFY) {
    trust.hWVTStateData = nullptr;
    return ERROR_SUCCESS;
  }
  gSignerCertificate.pbCertEncoded = gSignerBytes.data();
  gSignerCertificate.cbCertEncoded = static_cast<DWORD>(gSignerBytes.size());
  gChain[0].cbStruct = sizeof(gChain[0]);
  gChain[0].pCert = &gSignerCertificate;
  gSigner.cbStruct = sizeof(gSigner);
  gSigner.csCertChain = 1;
  gSigner.pasCertChain = gChain;
  gSigner.dwError = static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  std::fill(std::begin(gStepErrors), std::end(gStepErrors), ERROR_SUCCESS);
  if (gSignatureStepFails) {
    gStepErrors[TRUSTERROR_STEP_FINAL_SIGPROV] = static_cast<DWORD>(NTE_BAD_SIGNATURE);
  }
  gProvider.cbStruct = sizeof(gProvider);
  gProvider.padwTrustStepErrors = gStepErrors;
  gProvider.cdwTrustStepErrors = TRUSTERROR_MAX_STEPS;
  trust.hWVTStateData = &gProvider;
  return CERT_E_UNTRUSTEDROOT;
}

CRYPT_PROVIDER_DATA* WINAPI RecordedProvider(HANDLE state) {
  return static_cast<CRYPT_PROVIDER_DATA*>(state);
}

CRYPT_PROVIDER_SGNR* WINAPI RecordedSigner(CRYPT_PROVIDER_DATA*, DWORD index, BOOL counterSigner,
                                           DWORD) {
  return index == 0 && !counterSigner ? &gSigner : nullptr;
}

constexpr char kSignatureStepChild[] = "signature-step";

void SignatureStepChild(std::ostream& out, const std::string& file) {
  gSignerBytes = CertificateOf(Publisher::kPublisher);
  const WideString path = Wide(file);
  const UniqueHandle handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  for (const bool fails : {true, false}) {
    gSignatureStepFails = fails;
    out << (fails ? "failed" : "passed") << " "
        << (MayStart(handle.get(), path, PinnedTo(Publisher::kPublisher)) == TRefusal::kNone)
        << "\n";
  }
}

// Under a publisher pin a chain answer counts only when the signer's own
// signature verified, as the provider's record of that step tells.
TEST(TrustAnswers, AChainAnswerCountsOnlyWhenTheSignaturesOwnStepPassed) {
  const Report report =
      RunChild(kSignatureStepChild, ToWindowsPath(signed_files::kArchiveByPublisher));
  ASSERT_EQ(report.size(), 2u) << "the child reported " << report.size() << " lines";
  EXPECT_EQ(report.at("failed"), "0") << "accepted with the signature's step failed";
  EXPECT_EQ(report.at("passed"), "1") << "refused with every step passed";
}

}  // namespace

// ---------------------------------------------------------------- the child's side

namespace {

FARPROC StandInLookup(const char* dll, const char* function) {
  static const struct {
    const char* name;
    FARPROC stand_in;
  } kStandIns[] = {
      {"WinVerifyTrust", AsFarProc(reinterpret_cast<void*>(UntrustedRootVerify))},
      {"WTHelperProvDataFromStateData", AsFarProc(reinterpret_cast<void*>(RecordedProvider))},
      {"WTHelperGetProvSignerFromChain", AsFarProc(reinterpret_cast<void*>(RecordedSigner))},
  };
  for (const auto& s : kStandIns) {
    if (std::strcmp(function, s.name) == 0) return s.stand_in;
  }
  return gRealLookup(dll, function);
}

}  // namespace

int main(int argc, char** argv) {
  return RunTestsOrChild(argc, argv, StandInLookup, kSignatureStepChild, SignatureStepChild);
}
