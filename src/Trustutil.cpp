#include "Trustutil.h"

#include <softpub.h>
#include <wintrust.h>

#include "Forms.h"
#include "SystemLibraries.h"

namespace {

// What Windows made of a file's embedded signature.
struct TSignature {
  LONG Status = TRUST_E_NOSIGNATURE;
  TCertificate Signer;  // empty when none could be read
};

// Opens `path` for the check: reading, and sharing only reading, so that the
// file can be neither changed, renamed nor deleted while the handle lives,
// and cannot be opened at all while someone holds it for writing.
UniqueHandle OpenForCheck(const wchar_t* path) {
  return UniqueHandle(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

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

// Verifies the signature of `file`, opened from `path`, through that handle,
// and reads the certificate that made it from what the verification loaded.
TSignature ReadSignature(HANDLE file, const wchar_t* path) {
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = path;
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
  TSignature signature;
  signature.Status =
      Wintrust::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  const TTrustState state(data);
  CRYPT_PROVIDER_DATA* provider = Wintrust::WTHelperProvDataFromStateData(data.hWVTStateData);
  if (!provider) return signature;
  const CRYPT_PROVIDER_SGNR* signer =
      Wintrust::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  // The chain starts with the signer's own certificate.
  if (!signer || signer->csCertChain == 0 || !signer->pasCertChain[0].pCert) return signature;
  const CERT_CONTEXT& certificate = *signer->pasCertChain[0].pCert;
  signature.Signer.assign(certificate.pbCertEncoded,
                          certificate.pbCertEncoded + certificate.cbCertEncoded);
  return signature;
}

// Whether the image `module` was loaded from carries an Authenticode
// signature. Asked of the image, not of the file at its path: the file of a
// running program can be renamed away and replaced by an unsigned one.
bool ImageCarriesSignature(HMODULE module) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_OPTIONAL_HEADER& optional = nt->OptionalHeader;
  return optional.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_SECURITY &&
         optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY].Size != 0;
}

}  // namespace

std::optional<TCertificate> ProgramPublisher() {
  if (!ImageCarriesSignature(GetModuleHandleW(nullptr))) return std::nullopt;
  const WideString path = Application->ExeNameW();
  const UniqueHandle file = OpenForCheck(path.c_str());
  if (!file) return TCertificate();
  return ReadSignature(file.get(), path.c_str()).Signer;
}

TStartPermit::TStartPermit(const WideString& path, const std::optional<TCertificate>& publisher) {
  if (!publisher) {
    FGranted = true;
    return;
  }
  FFile = OpenForCheck(path.c_str());
  if (!FFile || publisher->empty()) return;
  const TSignature signature = ReadSignature(FFile.get(), path.c_str());
  FGranted = signature.Status == ERROR_SUCCESS && signature.Signer == *publisher;
}
