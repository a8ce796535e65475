// May this file be run: a signed program starts another program file only
// when that file carries its own publisher's signature, intact, and holds the
// file from the check until after the start, so that the file started is the
// file checked.
#pragma once

#include <windows.h>

#include <optional>
#include <vector>

#include "SysUtils.h"
#include "WinHandles.h"

// A signing certificate as its encoded (DER) bytes: two certificates are the
// same when these are, whatever names they carry.
using TCertificate = std::vector<BYTE>;

// The certificate that signed this program, when the program as loaded
// carries an Authenticode signature; std::nullopt when it carries none, as a
// development build does. Signed, but no certificate to be had from the
// signature in the program's file (the file no longer at its path, held open
// for writing elsewhere, or its signature unreadable): an empty certificate,
// which permits nothing. Raises Exception when wintrust.dll cannot be had.
std::optional<TCertificate> ProgramPublisher();

// Whether the program file at `path` may be started by a program whose
// publisher is `publisher` (as ProgramPublisher gives it), and the hold on
// that file which keeps the answer true until the permit goes: start the
// file while the permit lives.
class TStartPermit {
 public:
  // No publisher: granted, with nothing opened, so the file is started as if
  // there were no check. A publisher: opens the file once, sharing reading
  // alone, so that while the permit lives no one can write, rename or delete
  // it; granted only when Windows finds the file's embedded signature intact
  // and valid (WinVerifyTrust's generic verification through that handle,
  // with no user interface and no revocation check) and its signing
  // certificate is `publisher` itself. Refused when the file cannot be opened
  // so (missing, or open elsewhere for writing or deleting), carries no
  // signature or a broken, untrusted or other certificate's one, and for an
  // empty publisher. Raises Exception when wintrust.dll cannot be had.
  TStartPermit(const WideString& path, const std::optional<TCertificate>& publisher);

  bool Granted() const { return FGranted; }

 private:
  UniqueHandle FFile;
  bool FGranted = false;
};
