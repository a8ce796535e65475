#!/usr/bin/env bash
# The benchmark (no part of the tests): builds what it measures and, under
# Wine in a prefix of its own (build/bench-prefix), prints the launcher's
# wall time for the whole sequence against starting the payload and the
# setup program directly, the launcher's peak working set, and the size of
# the 32-bit release executable.
# Usage: tools/bench.sh [RUNS]   (default 9; medians are printed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/lib.sh

readonly runs=${1:-9}
readonly wine=/usr/lib/wine/wine64
readonly product_key='HKLM\SOFTWARE\VarnholtLab\Installedproducts\Varnholt Anti-Virus Personal'
readonly required_version=5.0.388
readonly x64="$root/build/windows-x64"
readonly release="$root/build/windows-x86/TQuillpak.exe"

ensure_packages
mkdir -p "$root/build"
for preset in windows-x64 windows-x86; do
  targets=(TQuillpak payload)
  [[ $preset == windows-x64 ]] && targets+=(bench_driver)
  log="$root/build/bench-build-$preset.log"
  if ! { cmake --preset "$preset" &&
    cmake --build --preset "$preset" -j "$(nproc)" --target "${targets[@]}"; } >"$log" 2>&1; then
    tail -n 30 "$log"
    echo "bench: the $preset build failed" >&2
    exit 1
  fi
done

trap stop_wine_session EXIT
start_wine_session "$root/build/bench-prefix"
"$wine" reg add "$product_key" /v version /t REG_SZ /d "$required_version" /f /reg:32 >/dev/null

echo "TQuillpak benchmark, $(date -u +%Y-%m-%d), $("$wine" --version), $(nproc) cores"
echo "64-bit twin under wine64; the payload is the NSIS-built varnholt.exe"
"$wine" "$x64/bench/bench_driver.exe" "$runs" \
  "$("$wine" winepath -w "$x64/TQuillpak.exe" | tr -d "\r")" \
  "$("$wine" winepath -w "$x64/varnholt.exe" | tr -d "\r")"
size=$(stat -c %s "$release")
printf '%-36s%s bytes (%s KiB)\n' "release executable (32-bit)" "$size" "$((size / 1024))"
