#include "StartDecision.h"

#include <softpub.h>
#include <wintrust.h>

#include <algorithm>
#include <iterator>

#include "SystemLibraries.h"
#include "WinHandles.h"

namespace {

// What is read at a time to hash a file.
constexpr DWORD kChunkBytes = 64 * 1024;

// How WinVerifyTrust's answers count; any answer not here is refused. Under
// a publisher pin the signer's identity comes from the pin, so the chain's
// trust and validity in time no longer decide: an offline machine that has
// not fetched the root, or a certificate expired on an archive signed
// without a time stamp, would otherwise refuse a genuine archive. Revoked or
// explicitly distrusted certificates, a time stamp that does not verify and
// a certificate not made for code signing stay refused: each is a statement
// about the signature, not a gap in what this machine knows.
struct TTrustRow {
  LONG Status;
  TTrustAnswer Answer;
};
constexpr TTrustRow kTrustAnswers[] = {
    {ERROR_SUCCESS, TTrustAnswer::kTrusted},
    {CERT_E_UNTRUSTEDROOT, TTrustAnswer::kChainOrTime},
    {CERT_E_UNTRUSTEDTESTROOT, TTrustAnswer::kChainOrTime},
    {CERT_E_UNTRUSTEDCA, TTrustAnswer::kChainOrTime},
    {CERT_E_CHAINING, TTrustAnswer::kChainOrTime},
    // Expired and not yet valid alike.
    {CERT_E_EXPIRED, TTrustAnswer::kChainOrTime},
    {CERT_E_VALIDITYPERIODNESTING, TTrustAnswer::kChainOrTime},
};

// The provider's steps that load the signature, match the file's digest and
// verify the signer's signature; the chain is built and judged after them.
constexpr DWORD kSignatureSteps[] = {TRUSTERROR_STEP_FINAL_WVTINIT, TRUSTERROR_STEP_FINAL_INITPROV,
                                     TRUSTERROR_STEP_FINAL_OBJPROV, TRUSTERROR_STEP_FINAL_SIGPROV};

struct TAlgorithmTraits {
  using Type = BCRYPT_ALG_HANDLE;
  static Type Empty() { return nullptr; }
  static bool Valid(Type algorithm) { return algorithm != nullptr; }
  static void Close(Type algorithm) { Bcrypt::BCryptCloseAlgorithmProvider(algorithm, 0); }
};

struct THashTraits {
  using Type = BCRYPT_HASH_HANDLE;
  static Type Empty() { return nullptr; }
  static bool Valid(Type hash) { return hash != nullptr; }
  static void Close(Type hash) { Bcrypt::BCryptDestroyHash(hash); }
};

// A SHA-256 under way: feed it bytes, then take the digest once.
class TSha256Hash {
 public:
  TSha256Hash() {
    DWORD objectSize = 0;
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(Bcrypt::BCryptOpenAlgorithmProvider(FAlgorithm.put(),
                                                            BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(Bcrypt::BCryptGetProperty(FAlgorithm.get(), BCRYPT_OBJECT_LENGTH,
                                                  reinterpret_cast<PUCHAR>(&objectSize),
                                                  sizeof(objectSize), &got, 0))) {
      return;
    }
    // Windows Vista needs the hash object's memory from the caller.
    FObject.resize(objectSize);
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCRYPT_SUCCESS(Bcrypt::BCryptCreateHash(FAlgorithm.get(), &hash, FObject.data(), objectSize,
                                                nullptr, 0, 0))) {
      FHash.reset(hash);
    }
  }
  bool Add(const BYTE* data, ULONG size) {
    return FHash &&
           BCRYPT_SUCCESS(Bcrypt::BCryptHashData(FHash.get(), const_cast<PUCHAR>(data), size, 0));
  }
  std::optional<TSha256> Finish() {
    TSha256 digest;
    if (!FHash ||
        !BCRYPT_SUCCESS(Bcrypt::BCryptFinishHash(FHash.get(), digest.data(), digest.size(), 0))) {
      return std::nullopt;
    }
    return digest;
  }

 private:
  TUniqueResource<TAlgorithmTraits> FAlgorithm;
  std::vector<UCHAR> FObject;  // outlives the hash, which is declared after it
  TUniqueResource<THashTraits> FHash;
};

// Gives the verification's state back to wintrust on every path.
class TTrustState {
 public:
  explicit TTrustState(WINTRUST_DATA& data) : FData(data) {}
  TTrustState(const TTrustState&) = delete;
  TTrustState& operator=(const TTrustState&) = delete;
  ~TTrustState() {
    FData.dwStateAction = WTD_STATEACTION_CLOSE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    Wintrust::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &FData);
  }

 private:
  WINTRUST_DATA& FData;
};

// A signed program without a pin could learn whom to trust only from its
// own file, which can be swapped while it runs: it trusts nothing.
bool TrustsNothing(const TTrustPolicy& policy) {
  return policy.Signed && !policy.PublisherPin && !policy.ArchivePin;
}

}  // namespace

TTrustAnswer ClassifyTrustStatus(LONG status) {
  const TTrustRow* const found =
      std::find_if(std::begin(kTrustAnswers), std::end(kTrustAnswers),
                   [status](const TTrustRow& row) { return row.Status == status; });
  return found == std::end(kTrustAnswers) ? TTrustAnswer::kRefused : found->Answer;
}

std::optional<TSha256> Sha256(const BYTE* data, size_t size) {
  TSha256Hash hash;
  if (size > MAXDWORD || !hash.Add(data, static_cast<ULONG>(size))) return std::nullopt;
  return hash.Finish();
}

std::optional<TSha256> FileSha256(HANDLE file) {
  TSha256Hash hash;
  std::vector<BYTE> chunk(kChunkBytes);
  // Each read names its offset, so that where the handle's file pointer
  // stood does not matter.
  ULARGE_INTEGER offset{};
  for (;;) {
    OVERLAPPED at{};
    at.Offset = offset.LowPart;
    at.OffsetHigh = offset.HighPart;
    DWORD read = 0;
    if (!ReadFile(file, chunk.data(), kChunkBytes, &read, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return std::nullopt;
    }
    if (read == 0) break;
    if (!hash.Add(chunk.data(), read)) return std::nullopt;
    offset.QuadPart += read;
  }
  return hash.Finish();
}

TSignatureCheck CheckSignature(HANDLE file, const WideString& path) {
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = path.c_str();
  fileInfo.hFile = file;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwUIContext = WTD_UICONTEXT_EXECUTE;
  // No revocation check and nothing fetched from the network: an offline
  // machine or an unreachable server would otherwise hold the launcher up
  // for the retrieval's time-outs. The certificate asked about is the one
  // that signed the launcher: were it revoked, the launcher running this
  // check would be as suspect as the archive.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // No interactive user: the provider asks nothing of anyone.
  TSignatureCheck check;
  check.Status = Wintrust::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  const TTrustState state(data);
  CRYPT_PROVIDER_DATA* provider = Wintrust::WTHelperProvDataFromStateData(data.hWVTStateData);
  if (!provider) return check;
  const CRYPT_PROVIDER_SGNR* signer =
      Wintrust::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  // The chain starts with the signer's own certificate.
  if (!signer || signer->csCertChain == 0 || !signer->pasCertChain[0].pCert) return check;
  const CERT_CONTEXT& certificate = *signer->pasCertChain[0].pCert;
  check.Signer.assign(certificate.pbCertEncoded,
                      certificate.pbCertEncoded + certificate.cbCertEncoded);
  bool verified =
      provider->padwTrustStepErrors != nullptr &&
      provider->cdwTrustStepErrors > TRUSTERROR_STEP_FINAL_SIGPROV &&
      (signer->dwError == ERROR_SUCCESS ||
       ClassifyTrustStatus(static_cast<LONG>(signer->dwError)) == TTrustAnswer::kChainOrTime);
  for (const DWORD step : kSignatureSteps) {
    verified = verified && provider->padwTrustStepErrors[step] == ERROR_SUCCESS;
  }
  check.SignatureVerified = verified;
  return check;
}

bool SignatureAccepted(const TSignatureCheck& check, const TTrustPolicy& policy) {
  if (!policy.PublisherPin) return true;
  const TTrustAnswer answer = ClassifyTrustStatus(check.Status);
  const bool intact = answer == TTrustAnswer::kTrusted ||
                      (answer == TTrustAnswer::kChainOrTime && check.SignatureVerified);
  return intact && !check.Signer.empty() &&
         Sha256(check.Signer.data(), check.Signer.size()) == policy.PublisherPin;
}

TRefusal MayCopy(ULONGLONG size, const TTrustPolicy& policy) {
  if (TrustsNothing(policy)) return TRefusal::kSignedWithoutPin;
  if (policy.ArchiveSize && size != *policy.ArchiveSize) return TRefusal::kArchive;
  return TRefusal::kNone;
}

TRefusal FitsTheDrive(ULONGLONG size, ULONGLONG room) {
  return room < size || room - size < kFreeSpaceReserve ? TRefusal::kTooLarge : TRefusal::kNone;
}

TRefusal MayStart(HANDLE file, const WideString& path, const TTrustPolicy& policy) {
  if (TrustsNothing(policy)) return TRefusal::kSignedWithoutPin;
  if (policy.ArchivePin && FileSha256(file) != policy.ArchivePin) return TRefusal::kArchive;
  if (policy.PublisherPin && !SignatureAccepted(CheckSignature(file, path), policy)) {
    return TRefusal::kPublisher;
  }
  return TRefusal::kNone;
}

bool ImageSigned(HMODULE module) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_OPTIONAL_HEADER& optional = nt->OptionalHeader;
  return optional.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_SECURITY &&
         optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY].Size != 0;
}
