#!/usr/bin/env bash
# The benchmark (no part of the tests): builds what it measures and, under
# Wine in a prefix of its own (build/bench-prefix), prints for the 64-bit
# twin and for the 32-bit release side by side the launcher's wall time for
# the whole sequence against starting its payload and setup program
# directly, and the launcher's peak working set; then the check that a signed
# launcher makes of its archive, on one of tens of megabytes, beside the
# archive pin's check (its SHA-256) of the same file, and the size of
# the release executable. The release runs through user-mode emulation here, so
# its figures say what emulation costs, not what a user's machine does.
# Usage: tools/bench.sh [RUNS]   (default 9; medians are printed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/lib.sh

readonly runs=${1:-9}
readonly product_key='HKLM\SOFTWARE\VarnholtLab\Installedproducts\Varnholt Anti-Virus Personal'
readonly required_version=5.0.388
readonly twin_tree="$root/build/windows-x64"
readonly release_tree="$root/build/windows-x86"
readonly release="$release_tree/TQuillpak.exe"
readonly label_width=36

ensure_machine
for preset in "${windows_presets[@]}"; do
  targets=(TQuillpak payload)
  [[ $preset == windows-x64 ]] && targets+=(bench_driver)
  build_preset "$preset" "$root/build/bench-build-$preset.log" "${targets[@]}"
done

trap stop_wine_session EXIT
start_wine_session "$root/build/bench-prefix"
"$wine64" reg add "$product_key" /v version /t REG_SZ /d "$required_version" /f /reg:32 >/dev/null

# The driver's figures for the launcher and the NSIS-built payload of one
# tree; the driver itself is the twin's, the same for both.
measure() {
  "$wine64" "$twin_tree/bench/bench_driver.exe" "$runs" \
    "$("$wine64" winepath -w "$1/TQuillpak.exe" | tr -d "\r")" \
    "$("$wine64" winepath -w "$1/varnholt.exe" | tr -d "\r")" | tr -d "\r"
}

echo "TQuillpak benchmark, $(date -u +%Y-%m-%d), $("$wine64" --version), $(nproc) cores"
echo "each launcher with the NSIS-built varnholt.exe of its own tree; the 32-bit"
echo "release and its payload run through qemu-i386 user-mode emulation"
twin_figures=$(measure "$twin_tree")
release_figures=$(measure "$release_tree")
printf '%-*s%-24s%s\n' "$label_width" "" "64-bit twin" "32-bit release (emulated)"
# The driver prints a label padded to a fixed width, then the figure; an
# aside comes in parentheses, which the columns do without.
awk -v width="$label_width" '
  function figure(line) {
    line = substr(line, width + 1)
    if (index(line, "(") == 0) sub(/\)$/, "", line)
    return line
  }
  NR == FNR { twin[FNR] = figure($0); next }
  {
    label = substr($0, 1, width)
    sub(/\(/, "", label)
    printf "%-*s%-24s%s\n", width, label, twin[FNR], figure($0)
  }
' <(echo "$twin_figures") <(echo "$release_figures")

# The archive check, on an archive as large as a real update: a program with
# random bytes appended (the signature covers them), signed with a throw-away
# certificate; and the archive pin's hash of the same file. Timed in the
# twin's driver, with the launcher's own code.
readonly check_mib=32
check_dir="$root/build/bench-check"
rm -rf "$check_dir"
mkdir -p "$check_dir"
{
  cat "$twin_tree/bench/bench_driver.exe"
  head -c $((check_mib << 20)) /dev/urandom
} >"$check_dir/unsigned.exe"
bash tests/sign_test_files.sh --new-keys "$check_dir/keys" \
  publisher "$check_dir/unsigned.exe" "$check_dir/archive.exe" \
  certificate - "$check_dir/publisher.der" >/dev/null
"$wine64" "$twin_tree/bench/bench_driver.exe" --check "$runs" \
  "$("$wine64" winepath -w "$check_dir/archive.exe" | tr -d "\r")" \
  "$("$wine64" winepath -w "$check_dir/publisher.der" | tr -d "\r")" | tr -d "\r"
size=$(stat -c %s "$release")
printf '%-*s%s bytes (%s KiB)\n' "$label_width" "release executable (32-bit)" "$size" "$((size / 1024))"
