// Times the launcher's whole sequence against a reference that starts the
// same two programs directly, one after the other, and reads the launcher's
// peak working set; then times the decision on an installed version value
// megabytes long, at two lengths, so that the growth with length shows.
// Each run is checked to have gone through to the setup program, so that no
// figure comes from a run that stopped early. Every program starts through
// the shared process runner, the launcher and the reference's two alike.
//   bench_driver RUNS LAUNCHER PAYLOAD
// The product must be recorded as installed; the payload lies beside the
// launcher, as the launcher expects it.
//   bench_driver --check RUNS ARCHIVE CERTIFICATE
// Times instead the check a signed launcher makes of its archive before
// starting it, on ARCHIVE signed with CERTIFICATE (a DER file), as the
// launcher makes it, and beside it the archive pin's check of the same file
// (its SHA-256 through the held handle); each check must grant the start.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "ArchivePassword.h"
#include "ProtectedFolder.h"
#include "StartDecision.h"
#include "Versionutil.h"
#include "demo_log.h"
#include "process_runner.h"
#include "win_util.h"

namespace {

using Clock = std::chrono::steady_clock;

namespace demo_log = support::demo_log;

constexpr char kLogName[] = "tquillpak-bench.log";
constexpr char kSetupFileName[] = "VarnSetup.exe";
constexpr char kHomeFolderName[] = "TQuillpak";
constexpr int kArgumentCount = 4;
// Far longer than any run takes; a run that reaches it is rejected.
constexpr DWORD kRunLimitMs = 10 * 60 * 1000;
constexpr double kBytesPerKiB = 1024.0;
constexpr char kRequiredVersion[] = "5.0.388";
// What a broken or hostile installer can write: the required version
// followed by components enough to make the text this many bytes long.
constexpr std::size_t kLongVersionBytes = 4 << 20;
constexpr char kExtraComponent[] = ".1";

enum ExitCode : int { kMeasured = 0, kUsage = 2, kRunFailed = 3 };

constexpr char kCheckSwitch[] = "--check";

// Starts `program tail` from this folder and waits for it: true when it ran
// to its end within the limit with exit code 0. `run` tells the rest.
bool RunsThrough(const std::string& program, const std::string& tail, support::ProgramRun& run) {
  try {
    run = support::RunProgram(program, {.arguments = tail, .time_limit_ms = kRunLimitMs});
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return false;
  }
  return !run.timed_out && run.exit_code == 0;
}

bool SetupRan(const std::string& log) {
  std::ifstream in(log, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return text.find(demo_log::kSetupRanFrom) != std::string::npos;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string LongVersion(std::size_t bytes) {
  std::string text = kRequiredVersion;
  while (text.size() + 2 <= bytes) text += kExtraComponent;
  return text;
}

// The median time to compare a version text of `bytes` bytes with the
// required version, as the launcher's prerequisite test does.
double DecideMs(std::size_t bytes, int runs) {
  const std::string installed = LongVersion(bytes);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point start = Clock::now();
    const int result = CompareVersions(installed, kRequiredVersion);
    times.push_back(MillisecondsSince(start));
    if (result != 1) return -1;  // a text this long must count as newer
  }
  return Median(times);
}

// The median time of a start permit for `archive` under `policy`: its copy
// into a new protected folder, the check when the policy asks for one, and
// the removal of both; -1 when a permit was not granted.
double PermitMs(const std::string& archive, const TTrustPolicy& policy, int runs) {
  // The paths come from winepath, in the ANSI code page.
  const WideString path(archive.begin(), archive.end());
  const std::string windows = support::WindowsDirectory();
  const WideString windowsFolder(windows.begin(), windows.end());
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point start = Clock::now();
    const bool granted = TStartPermit(path, windowsFolder, policy).Granted();
    times.push_back(MillisecondsSince(start));
    if (!granted) return -1;
  }
  return Median(times);
}

int Check(int runs, const std::string& archive, const std::string& certificate) {
  WIN32_FILE_ATTRIBUTE_DATA facts{};
  if (runs < 1 || !GetFileAttributesExA(archive.c_str(), GetFileExInfoStandard, &facts)) {
    return kUsage;
  }
  std::ifstream in(certificate, std::ios::binary);
  const TCertificate publisher{std::istreambuf_iterator<char>(in), {}};
  TTrustPolicy signature;
  signature.PublisherPin = Sha256(publisher.data(), publisher.size());
  // The archive pin is the file's own digest, taken here once.
  TTrustPolicy pin;
  const UniqueHandle file(CreateFileA(archive.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) pin.ArchivePin = FileSha256(file.get());
  const double copyMs = PermitMs(archive, TTrustPolicy(), runs);
  const double ms = PermitMs(archive, signature, runs);
  const double pinMs = pin.ArchivePin ? PermitMs(archive, pin, runs) : -1;
  if (copyMs < 0 || ms < 0 || pinMs < 0) {
    std::fprintf(stderr, "the permit refused %s\n", archive.c_str());
    return kRunFailed;
  }
  ULARGE_INTEGER size{};
  size.LowPart = facts.nFileSizeLow;
  size.HighPart = facts.nFileSizeHigh;
  const double mib = static_cast<double>(size.QuadPart) / kBytesPerKiB / kBytesPerKiB;
  std::printf("copy a %.0f MiB archive, unchecked       %.1f ms (median of %d)\n", mib, copyMs,
              runs);
  std::printf("  copy and check its signature         %.1f ms\n", ms);
  std::printf("  copy and check its archive pin        %.1f ms\n", pinMs);
  return kMeasured;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == kArgumentCount + 1 && std::string(argv[1]) == kCheckSwitch) {
    return Check(std::atoi(argv[2]), argv[3], argv[4]);
  }
  if (argc != kArgumentCount) {
    std::fprintf(stderr,
                 "usage: bench_driver RUNS LAUNCHER PAYLOAD\n"
                 "       bench_driver --check RUNS ARCHIVE CERTIFICATE\n");
    return kUsage;
  }
  const int runs = std::atoi(argv[1]);
  const std::string launcher = argv[2];
  const std::string payload = argv[3];
  if (runs < 1) return kUsage;
  std::string windows;
  std::string log;
  try {
    // The folder that the launcher names to the archive.
    windows = support::WindowsDirectory();
    log = support::JoinPath(support::TempDirectory(), kLogName);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return kUsage;
  }
  const std::string setup = windows + "\\" + kSetupFileName;
  // The launcher's own switches, built the same way; the password never leaves.
  const std::string switches = "-o" + windows + " -p" + kArchivePassword + " -y";
  SetEnvironmentVariableA(demo_log::kVariable, log.c_str());

  std::vector<double> launcherMs;
  std::vector<double> referenceMs;
  std::vector<double> peakKiB;
  // Wine makes up the owner of every folder, so that a launcher refuses a
  // home that it did not make itself: each run under Wine starts without the
  // last one's, and so makes its own, a cost that a machine pays once.
  const std::string home = support::JoinPath(windows, kHomeFolderName);
  for (int i = 0; i < runs; ++i) {
    DeleteFileA(log.c_str());
    if (support::UnderWine()) support::RemovePath(home);
    Clock::time_point start = Clock::now();
    support::ProgramRun run;
    const bool ranThrough = RunsThrough(launcher, "", run);
    launcherMs.push_back(MillisecondsSince(start));
    if (!ranThrough || !SetupRan(log) ||
        GetFileAttributesA(setup.c_str()) != INVALID_FILE_ATTRIBUTES) {
      std::fprintf(stderr, "launcher run %d did not go through to the end\n", i + 1);
      return kRunFailed;
    }
    peakKiB.push_back(static_cast<double>(run.peak_working_set) / kBytesPerKiB);

    DeleteFileA(log.c_str());
    start = Clock::now();
    support::ProgramRun extract;
    support::ProgramRun install;
    const bool installed =
        RunsThrough(payload, switches, extract) && RunsThrough(setup, "", install);
    const bool removed = DeleteFileA(setup.c_str()) != FALSE;
    referenceMs.push_back(MillisecondsSince(start));
    if (!installed || !removed || !SetupRan(log)) {
      std::fprintf(stderr, "reference run %d did not go through to the end\n", i + 1);
      return kRunFailed;
    }
  }
  DeleteFileA(log.c_str());

  const double launcherMedian = Median(launcherMs);
  const double referenceMedian = Median(referenceMs);
  std::printf("runs                                %d (medians below)\n", runs);
  std::printf("launcher, whole sequence            %.1f ms\n", launcherMedian);
  std::printf("reference, payload then setup       %.1f ms\n", referenceMedian);
  std::printf("ratio launcher / reference          %.2f\n", launcherMedian / referenceMedian);
  std::printf("launcher peak working set           %.0f KiB\n", Median(peakKiB));
  // For scale: what a process that does next to nothing costs on this system.
  PROCESS_MEMORY_COUNTERS own{};
  own.cb = sizeof own;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &own, sizeof own)) {
    std::printf("  (this driver's own peak            %.0f KiB)\n",
                static_cast<double>(own.PeakWorkingSetSize) / kBytesPerKiB);
  }
  const double longMs = DecideMs(kLongVersionBytes, runs);
  const double halfMs = DecideMs(kLongVersionBytes / 2, runs);
  if (longMs < 0 || halfMs < 0) {
    std::fprintf(stderr, "a long version value was not decided as newer\n");
    return kRunFailed;
  }
  std::printf("decide a %zu MiB version value        %.1f ms\n", kLongVersionBytes >> 20, longMs);
  std::printf("  (half as long                      %.1f ms; ratio %.2f)\n", halfMs,
              longMs / halfMs);
  return kMeasured;
}
