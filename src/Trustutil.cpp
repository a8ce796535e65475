#include "Trustutil.h"

#include <softpub.h>
#include <wintrust.h>

#include "Forms.h"
#include "Miscfunctions.h"
#include "SystemLibraries.h"

namespace {

// Owner Administrators; a protected DACL: full control, inherited by files
// and folders inside, for SYSTEM and for Administrators alone.
constexpr wchar_t kProtectedFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr wchar_t kTempFolder[] = L"\\Temp\\";
constexpr wchar_t kFolderNamePrefix[] = L"TQuillpak-";
constexpr wchar_t kPathDelimiter = L'\\';
constexpr wchar_t kHexDigits[] = L"0123456789abcdef";
constexpr unsigned kBitsPerHexDigit = 4;
constexpr unsigned char kLowHexDigit = 0x0f;
// 128 bits: a name no one guesses, nor finds by trying.
constexpr size_t kRandomNameBytes = 16;
// Each attempt fails only on a name that already exists; so many in a row
// mean the generator is broken, not unlucky.
constexpr int kFolderAttempts = 8;
constexpr DWORD kCopyBufferSize = 64 * 1024;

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

UniqueLocalMemory ProtectedFolderSecurity() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!Advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kProtectedFolderSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return UniqueLocalMemory();
  }
  return UniqueLocalMemory(descriptor);
}

namespace {

// A new folder under `windowsFolder`\Temp that only administrators can
// change, named from the system's random generator; on failure, empty, and
// the error in `error`. Never one that exists: someone may have made a folder
// of a guessed name there, with rights of their own, to wait in.
WideString MakeProtectedFolder(const WideString& windowsFolder, DWORD& error) {
  const UniqueLocalMemory security = ProtectedFolderSecurity();
  if (!security) {
    error = GetLastError();
    return WideString();
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), security.get(), FALSE};
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    unsigned char random[kRandomNameBytes];
    if (!Advapi32::SystemFunction036(random, sizeof(random))) {
      error = ERROR_GEN_FAILURE;
      return WideString();
    }
    WideString folder = windowsFolder + kTempFolder + kFolderNamePrefix;
    for (const unsigned char byte : random) {
      folder += kHexDigits[byte >> kBitsPerHexDigit];
      folder += kHexDigits[byte & kLowHexDigit];
    }
    if (CreateDirectoryW(folder.c_str(), &attributes)) return folder;
    error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return WideString();
  }
  return WideString();
}

// Copies what `from` holds, from where its file pointer stands, into the new
// file `to`; ERROR_SUCCESS, or the error that stopped it.
DWORD CopyThrough(HANDLE from, const WideString& to, TWriteFile write) {
  const UniqueHandle copy(CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!copy) return GetLastError();
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(from, buffer.data(), kCopyBufferSize, &read, nullptr)) return GetLastError();
    if (read == 0) return ERROR_SUCCESS;
    DWORD written = 0;
    if (!write(copy.get(), buffer.data(), read, &written, nullptr)) return GetLastError();
    if (written != read) return ERROR_WRITE_FAULT;
  }
}

}  // namespace

TStartPermit::TOwnedFolder::~TOwnedFolder() {
  if (!FPath.empty()) RemoveFolderTree(FPath);
}

DWORD TStartPermit::Copy(const WideString& path, const WideString& windowsFolder,
                         TWriteFile write) {
  const UniqueHandle original = OpenForCheck(path.c_str());
  if (!original) return GetLastError();
  DWORD error = ERROR_SUCCESS;
  FFolder.Own(MakeProtectedFolder(windowsFolder, error));
  if (FFolder.Path().empty()) return error;
  FPath = FFolder.Path() + kPathDelimiter + path.substr(ExtractFilePath(path).size());
  error = CopyThrough(original.get(), FPath, write);
  if (error != ERROR_SUCCESS) return error;
  // Windows starts no program while a handle that may write its file is
  // open: the copy is held again for reading alone. Between the two, only
  // administrators can reach the folder.
  FFile = OpenForCheck(FPath.c_str());
  return FFile ? ERROR_SUCCESS : GetLastError();
}

TStartPermit::TStartPermit(const WideString& path, const WideString& windowsFolder,
                           const std::optional<TCertificate>& publisher, TWriteFile write) {
  FError = Copy(path, windowsFolder, write);
  if (FError != ERROR_SUCCESS) {
    FPath.clear();
    return;
  }
  if (!publisher) {
    FGranted = true;
    return;
  }
  if (publisher->empty()) return;
  const TSignature signature = ReadSignature(FFile.get(), FPath.c_str());
  FGranted = signature.Status == ERROR_SUCCESS && signature.Signer == *publisher;
}
