// The signers of the signed_files fixture: their certificates, read here
// apart from the launcher's own reading, and the publisher pins made of
// them; with the paths and the printer that the tests of the archive check
// give them to.
#pragma once

#include <windows.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "SysUtils.h"
#include "StartDecision.h"
#include "signed_files.h"
#include "win_util.h"

// Found by the test's printer through TRefusal's namespace.
inline void PrintTo(TRefusal refusal, std::ostream* out) {
  *out << "TRefusal " << static_cast<int>(refusal);
}

inline WideString Wide(const std::string& text) { return WideString(text.begin(), text.end()); }

inline WideString WindowsPath(const char* unix_path) {
  return Wide(support::ToWindowsPath(unix_path));
}

inline TCertificate ReadCertificate(const char* unix_path) {
  std::ifstream in(support::ToWindowsPath(unix_path), std::ios::binary);
  TCertificate bytes{std::istreambuf_iterator<char>(in), {}};
  if (bytes.empty()) throw std::runtime_error(std::string("no certificate in ") + unix_path);
  return bytes;
}

inline TSha256 Digest(const TCertificate& bytes) {
  const std::optional<TSha256> digest = Sha256(bytes.data(), bytes.size());
  if (!digest) throw std::runtime_error("no SHA-256");
  return *digest;
}

enum class Publisher { kPublisher, kOther };

inline TCertificate CertificateOf(Publisher publisher) {
  return ReadCertificate(publisher == Publisher::kPublisher ? signed_files::kPublisherCertificate
                                                            : signed_files::kOtherCertificate);
}

inline TTrustPolicy PinnedTo(Publisher publisher) {
  TTrustPolicy policy;
  policy.PublisherPin = Digest(CertificateOf(publisher));
  return policy;
}
