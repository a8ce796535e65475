// May this program file be started: the one decision, by its signature, its
// pins, its size and the room its copy leaves. A program that runs with an
// administrator's rights and is pinned starts only what its build names (its
// publisher's intact signature, the exact bytes it was built with, or both);
// a signed program without a pin starts nothing; nothing is copied that
// would leave the drive too little room. The file is judged through a handle
// that the caller holds open, so that the file later started can be the
// file judged (see TStartPermit in ProtectedFolder.h).
#pragma once

#include <windows.h>

#include <array>
#include <optional>
#include <vector>

#include "SysUtils.h"

// A signing certificate as its encoded (DER) bytes: two certificates are the
// same when these are, whatever names they carry.
using TCertificate = std::vector<BYTE>;

// A SHA-256 digest.
using TSha256 = std::array<BYTE, 32>;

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
  // That file's size in bytes, compiled in with its pin: a file of another
  // size is refused before anything of it is copied (see MayCopy).
  std::optional<ULONGLONG> ArchiveSize;
};

// This program's policy: the pins compiled into it, and whether its image
// as loaded is signed (ImageSigned). Reads nothing from its own file. Made in
// TrustPolicy.cpp, the one unit that reads the pins, which every launcher
// compiles with pins of its own.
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

// Why a file may not be started; kNone when it may.
enum class TRefusal {
  kNone,
  // This program is signed, but names no publisher to check the file by.
  kSignedWithoutPin,
  // The file is not signed, intact, by the publisher that the policy names.
  kPublisher,
  // The file's size or bytes are not the ones the archive pin names.
  kArchive,
  // Copying the file would leave less than kFreeSpaceReserve free on the
  // volume it is copied to (see TStartPermit in ProtectedFolder.h).
  kTooLarge,
};

// What is refused of a file of `size` bytes before anything of it is
// copied: everything under a signed policy without any pin, and a file of
// another size than the policy's ArchiveSize. kNone otherwise; FitsTheDrive
// then judges the room for its copy, and MayStart the copy.
TRefusal MayCopy(ULONGLONG size, const TTrustPolicy& policy);

// What a copy must leave free on the volume it is made on, in gigabytes (of
// 2^30 bytes, as Windows counts them). The file to copy lies where the user
// chose, and may be sparse: a terabyte that costs its owner nothing, which
// the copy, made with an administrator's rights, would write out in full
// until the system volume is full, while Windows' services and every
// program that writes there fail. A fixed amount, whatever the volume's
// size: what Windows needs to keep running does not grow with the disk. A
// gigabyte keeps the volume well above the 200 megabytes at which Windows
// starts warning of low disk space, with room for the page file and the
// event logs to grow, and for the archive to unpack what it carries.
constexpr ULONGLONG kFreeSpaceReserveGigabytes = 1;
constexpr ULONGLONG kFreeSpaceReserve = kFreeSpaceReserveGigabytes << 30;

// kTooLarge when a copy of `size` bytes would leave less than
// kFreeSpaceReserve of the `room` bytes free on its volume; kNone otherwise.
TRefusal FitsTheDrive(ULONGLONG size, ULONGLONG room);

// The whole decision: may `file`, opened from `path` for reading, be started
// under `policy`? A signed policy without any pin refuses without reading
// anything. Otherwise every pin that the policy holds must hold: the archive
// pin over the file's bytes read through the handle (checked first), then
// the publisher pin over its signature. An unsigned policy without pins, a
// development build's, refuses nothing. Raises Exception when wintrust.dll
// or bcrypt.dll cannot be had.
TRefusal MayStart(HANDLE file, const WideString& path, const TTrustPolicy& policy);
