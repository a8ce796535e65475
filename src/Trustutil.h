// May this file be run, and from where: a program that runs with an
// administrator's rights starts another program file only from a copy that
// only administrators can change, in a folder of its own; and a pinned
// program only when that copy is what its build names (its publisher's
// intact signature, the exact bytes it was built with, or both). A signed
// program without a pin starts nothing.
// The copy is held from the check until after the start, so that the file
// started is the file checked.
#pragma once

#include <windows.h>

#include <array>
#include <optional>
#include <vector>

#include "SysUtils.h"
#include "WinHandles.h"

// A signing certificate as its encoded (DER) bytes: two certificates are the
// same when these are, whatever names they carry.
using TCertificate = std::vector<BYTE>;

// A SHA-256 digest.
using TSha256 = std::array<BYTE, 32>;

// Why a file may not be started; kNone when it may.
enum class TRefusal { kNone, kSignedWithoutPin, kPublisher, kArchive };

// What a program trusts to start.
struct TTrustPolicy {
  // Whether this program's image as loaded carries an Authenticode
  // signature. A signed program trusts only what its build names: without a
  // pin it starts nothing, since whom it would trust could only be read
  // from its file, which can be renamed away and replaced while it runs.
  bool Signed = false;
  // The SHA-256 of the signing certificate's DER, compiled in. Under it the
  // signer must be that certificate, and the chain's trust and validity in
  // time no longer decide (see ClassifyTrustStatus).
  std::optional<TSha256> PublisherPin;
  // The SHA-256 of the one file that may be started, compiled in.
  std::optional<TSha256> ArchivePin;
};

// This program's policy: the pins compiled into it, and whether its image
// as loaded is signed (ImageSigned). Reads nothing from its own file.
TTrustPolicy ProgramTrustPolicy();

// Whether the image that `module` was mapped from carries an Authenticode
// signature, as its headers in memory tell: the file at the program's path
// may since have been renamed away and replaced.
bool ImageSigned(HMODULE module);

// The SHA-256 of `size` bytes at `data`, or of everything `file` holds, read
// through that handle from its first byte (the handle's file pointer is
// moved); std::nullopt when the bytes cannot be read or hashed. Raises
// Exception when bcrypt.dll cannot be had.
std::optional<TSha256> Sha256(const BYTE* data, size_t size);
std::optional<TSha256> FileSha256(HANDLE file);

// How an answer of WinVerifyTrust counts.
enum class TTrustAnswer {
  // Signature intact and verified, chain trusted and valid now.
  kTrusted,
  // The signature verified, but Windows cannot build the signer's chain to
  // a root it trusts, or finds a certificate in it expired or not yet valid.
  // Identity then comes from a publisher pin alone.
  kChainOrTime,
  // Anything else: no signature, a changed file, a signature that does not
  // verify, a certificate explicitly distrusted or revoked, an answer not
  // known here.
  kRefused,
};

// The one table of WinVerifyTrust's answers.
TTrustAnswer ClassifyTrustStatus(LONG status);

// What WinVerifyTrust made of a file's embedded signature.
struct TSignatureCheck {
  LONG Status = TRUST_E_NOSIGNATURE;
  // Whether the provider's steps up to the signer's own signature passed:
  // the file's digest matched the signed one, and the signature verified
  // with the signer's certificate. Read from the provider's own record of
  // each step, so that a chain or time answer is never taken on its word.
  bool SignatureVerified = false;
  TCertificate Signer;  // empty when none could be read
};

// Verifies the embedded signature of `file`, opened from `path`, through
// that handle (generic Authenticode verification, no user interface, no
// revocation check, nothing fetched). Raises Exception when wintrust.dll
// cannot be had.
TSignatureCheck CheckSignature(HANDLE file, const WideString& path);

// Whether `check` satisfies the publisher pin of `policy`: a trusted answer,
// or a chain or time answer whose signature verified, made by the pinned
// certificate. True when the policy pins no publisher.
bool SignatureAccepted(const TSignatureCheck& check, const TTrustPolicy& policy);

// The whole decision: may `file`, opened from `path` for reading, be started
// under `policy`? A signed policy without any pin refuses without reading
// anything. Otherwise every pin that the policy holds must hold: the archive
// pin over the file's bytes read through the handle (checked first), then
// the publisher pin over its signature. An unsigned policy without pins, a
// development build's, refuses nothing. Raises Exception when wintrust.dll
// or bcrypt.dll cannot be had.
TRefusal MayStart(HANDLE file, const WideString& path, const TTrustPolicy& policy);

// How the copy's bytes are written; another writer can stand in for
// WriteFile in tests, to fail as a full disk does.
using TWriteFile = BOOL(WINAPI*)(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                                 LPOVERLAPPED overlapped);

// The security that a folder for an elevated child is made with: owned by
// the Administrators group, with a protected DACL (nothing inherited from
// above) that grants full control to SYSTEM and to the Administrators group,
// inherited by everything made inside, and to no one else; not even to the
// user, whose unelevated processes carry the same user SID. Empty when
// Windows cannot build it. Raises Exception when advapi32.dll cannot be had.
UniqueLocalMemory ProtectedFolderSecurity();

// Whether the program file at `path` may be started under `policy`, and
// where it is started from: a copy that only administrators can change, in a
// folder of its own for the children to work in. Start the copy, and only
// while the permit lives.
class TStartPermit {
 public:
  // Opens `path` once, sharing reading alone, and copies its bytes through
  // that handle (with `write`) into a new folder under `windowsFolder`\Temp
  // made with ProtectedFolderSecurity, under a name from the system's random
  // generator that no existing folder has, keeping the file's name. Then
  // opens the copy, again sharing reading alone, so that while the permit
  // lives no one can write, rename or delete it, and holds it.
  // Granted only when MayStart refuses nothing of the copy, through the
  // held handle (an unsigned policy without pins: once the copy stands). Not granted
  // either when the copy cannot be made: `path` missing or open elsewhere
  // for writing or deleting, the folder or the copy not to be made (Error()
  // tells why). Raises Exception when a system DLL it needs cannot be had;
  // what it made is removed then too.
  TStartPermit(const WideString& path, const WideString& windowsFolder, const TTrustPolicy& policy,
               TWriteFile write = WriteFile);

  bool Granted() const { return FError == ERROR_SUCCESS && FRefusal == TRefusal::kNone; }
  // Why the copy may not be started; kNone also while the copy could not be
  // made (Error() tells that case).
  TRefusal Refusal() const { return FRefusal; }
  // The Windows error that kept the copy from being made; ERROR_SUCCESS once
  // it was made, whether the check then granted or refused.
  DWORD Error() const { return FError; }
  // The copy to start; empty when none was made.
  const WideString& Path() const { return FPath; }
  // The folder that holds the copy, for the children to work in; empty when
  // none was made.
  const WideString& Folder() const { return FFolder.Path(); }

 private:
  // Removes the folder, with whatever the children left in it, when the
  // permit goes (see RemoveFolderTree).
  class TOwnedFolder {
   public:
    TOwnedFolder() = default;
    TOwnedFolder(const TOwnedFolder&) = delete;
    TOwnedFolder& operator=(const TOwnedFolder&) = delete;
    ~TOwnedFolder();
    void Own(const WideString& path) { FPath = path; }
    const WideString& Path() const { return FPath; }

   private:
    WideString FPath;
  };

  DWORD Copy(const WideString& path, const WideString& windowsFolder, TWriteFile write);

  // Declared before the held copy, so that the copy is closed first.
  TOwnedFolder FFolder;
  WideString FPath;
  UniqueHandle FFile;
  DWORD FError = ERROR_SUCCESS;
  TRefusal FRefusal = TRefusal::kNone;
};
