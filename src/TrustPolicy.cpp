// The one unit that reads the pins compiled in (TrustPins.h): every launcher
// of a tree is built with pins of its own and compiles this unit again, the
// rest once for all.
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>

#include "TrustPins.h"
#include "StartDecision.h"

namespace {

// A pin compiled in, when the build set one.
std::optional<TSha256> CompiledPin(bool pinned, const BYTE (&pin)[std::tuple_size_v<TSha256>]) {
  if (!pinned) return std::nullopt;
  TSha256 digest;
  std::copy(std::begin(pin), std::end(pin), digest.begin());
  return digest;
}

}  // namespace

TTrustPolicy ProgramTrustPolicy() {
  TTrustPolicy policy;
  policy.Signed = ImageSigned(GetModuleHandleW(nullptr));
  policy.PublisherPin = CompiledPin(kPublisherPinned, kPublisherPin);
  policy.ArchivePin = CompiledPin(kArchivePinned, kArchivePin);
  if (kArchivePinned) policy.ArchiveSize = kArchiveSize;
  return policy;
}
