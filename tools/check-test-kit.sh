#!/usr/bin/env bash
# Proves the Windows test kit under Wine: unpacks ZIP (tools/test-kit.sh)
# into a fresh folder of a fresh Wine prefix, with no drive left that
# reaches the build, and runs run-tests.exe there, the 64-bit tests
# natively and the 32-bit ones through the emulation that tools/test.sh sets
# up. Fails unless its closing line counts every test of the list as passed,
# as many as CTest ran of the same tests (the ctest.log files that
# tools/test.sh writes), and unless the prefix afterwards holds no root of
# the kit's authorities, none of the tests' registry keys and the product
# key as it was; then plants a failing test and a test over its time limit
# in the list and fails unless the runner counts and reports them.
# Usage: tools/check-test-kit.sh ZIP
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/lib.sh"
zip=$1
readonly prefix=$root/build/test-kit/check-prefix
# Where the runner's Unix standard error goes: Wine's trace of the event log,
# which the event-log tests read under Wine, lands there (see
# tests/e2e/event_log.cpp).
readonly wine_output_name=wine-output.txt
readonly wine_output_variable=TQUILLPAK_WINE_OUTPUT
readonly machine_roots='HKLM\Software\Microsoft\SystemCertificates\Root\Certificates'
readonly product_key='HKLM\SOFTWARE\VarnholtLab'
readonly product_key_32='HKLM\SOFTWARE\Wow6432Node\VarnholtLab'
readonly scratch_keys=('HKLM\SOFTWARE\TQuillpakTest' 'HKLM\SOFTWARE\Wow6432Node\TQuillpakTest'
  'HKCU\Software\TQuillpakTest' 'HKCU\Software\VarnholtLab')
# A value the product key holds before the run, which the run must leave.
readonly marker_name=KitCheck marker_data=before-the-run
readonly closing_line='^([0-9]+) passed, ([0-9]+) failed$'

problems=0
fail() {
  echo "FAIL: $*"
  problems=$((problems + 1))
}

rm -rf "$prefix"
trap stop_wine_session EXIT
start_wine_session "$prefix"
kit_parent=$prefix/drive_c/kit
mkdir -p "$kit_parent"
unzip -q "$zip" -d "$kit_parent"
name=$(basename "$zip" .zip)
kit=$kit_parent/$name
windows_kit="C:\\kit\\$name"
# Nothing of the Unix file system stays reachable but /proc, where the tests
# read under Wine what Linux counts of a process: a test that still named
# the build tree would fail here instead of passing on the build's files.
mkdir -p "$prefix/unix-root"
ln -sfn /proc "$prefix/unix-root/proc"
ln -sfn "$prefix/unix-root" "$prefix/dosdevices/z:"

wine() { (cd "$kit" && "$wine64" "$@"); }
key_exists() { wine reg query "$1" >/dev/null 2>&1; }
thumbprint() { openssl x509 -inform DER -in "$1" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'; }

# The drive that a fixture maps: Wine reads only its dosdevices links for
# file access, so the fixture's own script maps it in this prefix.
read -r _ letter folder _ < <(grep '^drive ' "$kit/tests.txt") || true
if [[ -n ${letter:-} ]]; then
  WINEPREFIX=$prefix bash "$root/tests/e2e/drive_root.sh" map "$letter" "$kit/$folder" "$root" >/dev/null
fi
wine reg add "$product_key" /v "$marker_name" /d "$marker_data" /f >/dev/null
windows_before=$(ls -a "$prefix/drive_c/windows" "$prefix/drive_c/windows/system32")

# Runs the kit's runner with the given arguments; its output in $output,
# its exit code in $status, the numbers of its closing line in $passed and
# $failed (empty when it has none).
run_kit() {
  : >"$prefix/drive_c/$wine_output_name"
  status=0
  # Into a file, as tools/wine-run.sh does: Wine's desktop process would
  # otherwise hold the pipe open.
  env "$wine_output_variable=C:\\$wine_output_name" "$wine64" "$windows_kit\\run-tests.exe" "$@" \
    >"$prefix/run-tests.out" 2>>"$prefix/drive_c/$wine_output_name" <"/dev/null" || status=$?
  output=$(tr -d '\r' <"$prefix/run-tests.out")
  passed='' failed=''
  if [[ $(tail -n 1 <<<"$output") =~ $closing_line ]]; then
    passed=${BASH_REMATCH[1]} failed=${BASH_REMATCH[2]}
  fi
}

# Wine takes the ANSI code page from the Unix locale that a process starts
# with, not from the Windows environment that its parent hands it; a row
# that sets LC_ALL (as wine-run.sh sets it for CTest) runs apart, under that
# locale. On Windows the code page is the system's; README.txt says so.
listed=$(grep -c '^test ' "$kit/tests.txt")
started=$(date +%s)
total_passed=0 total_failed=0
while IFS=' ' read -r locale pattern; do
  if [[ $locale == - ]]; then
    run_kit ${pattern:+--exclude "$pattern"}
  else
    LC_ALL=$locale run_kit --filter "$pattern"
  fi
  echo "$output"
  if [[ -z $passed ]]; then
    fail "run-tests.exe ended without its closing line (exit code $status)"
    continue
  fi
  ((status == 0)) || fail "run-tests.exe exited with $status"
  total_passed=$((total_passed + passed)) total_failed=$((total_failed + failed))
done < <(awk '
  /^test / { suite = $2; sub(/^[^\/]*\//, "", suite); sub(/\..*/, "", suite) }
  /^env LC_ALL=/ { apart[substr($0, 12) " " suite] = 1; last = suite }
  END { for (run in apart) print run; print "-", last }' "$kit/tests.txt")
echo "the kit's run took $(($(date +%s) - started)) s"
passed=$total_passed
((total_failed == 0)) || fail "$total_failed tests failed in the kit"
((passed == listed)) || fail "the kit passed $passed tests of the $listed it lists"
# What CTest ran of the same tests, from the logs of tools/test.sh.
ctest_ran=0 ctest_passed=0
for tree in windows-x86 windows-x64; do
  log=$root/build/$tree/ctest.log
  [[ -f $log ]] || { fail "no $log: run the check through tools/test.sh"; continue; }
  while IFS=$'\t' read -r test verdict; do
    if grep -qxF "test $tree/$test" "$kit/tests.txt"; then
      ctest_ran=$((ctest_ran + 1))
      [[ $verdict == Passed ]] && ctest_passed=$((ctest_passed + 1))
    fi
  done < <(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: (.*[^ ]) \.+ *(\*+)?([A-Za-z]+).*/\1\t\3/p' "$log")
done
echo "CTest ran $ctest_ran of the kit's $listed tests ($ctest_passed passed); the kit passed ${passed:-none}"
((ctest_ran == listed)) || fail "CTest ran $ctest_ran of the $listed tests that the kit lists"
[[ ${passed:-} == "$ctest_ran" ]] || fail "the kit passed ${passed:-none}, CTest ran $ctest_ran"

# The machine as it was: no authority trusted, no key of the tests, the
# product key with only what it held, the Windows folders as they were.
for certificate in "$kit"/roots/*.cer; do
  key_exists "$machine_roots\\$(thumbprint "$certificate")" &&
    fail "the machine's root store still trusts $(basename "$certificate")"
done
for key in "$product_key_32" "${scratch_keys[@]}"; do
  key_exists "$key" && fail "the run left the registry key $key"
done
product=$(wine reg query "$product_key" /s 2>/dev/null | tr -d '\r' | grep -v '^$' || true)
expected=$(printf '%s\n    %s    REG_SZ    %s' "${product_key/#HKLM/HKEY_LOCAL_MACHINE}" "$marker_name" \
  "$marker_data")
[[ $product == "$expected" ]] || fail "the product key is not as it was before the run: $product"
[[ $(ls -a "$prefix/drive_c/windows" "$prefix/drive_c/windows/system32") == "$windows_before" ]] ||
  fail "the run left files in the Windows folders"

# Each authority was added to the machine's root store. Wine keeps what is
# added to its root store in memory only, so whether it was trusted during
# the run cannot be read from outside here; the runner's report can.
for certificate in "$kit"/roots/*.cer; do
  grep -qxF "trusted for the run: roots/$(basename "$certificate")" <<<"$output" ||
    fail "the runner did not trust roots/$(basename "$certificate") for the run"
done

# Planted: a test that fails, one over its time limit, and one that passes.
cat >>"$kit/tests.txt" <<PLANTED
test planted/exits-with-1
program C:/windows/system32/cmd.exe
arg /c
arg exit 1
dir .
timeout 60
test planted/over-its-time-limit
program C:/windows/system32/cmd.exe
arg /c
arg ping -n 60 127.0.0.1
dir .
timeout 2
test planted/exits-with-0
program C:/windows/system32/cmd.exe
arg /c
arg exit 0
dir .
timeout 60
PLANTED
run_kit --filter planted/
echo "$output"
((status != 0)) || fail "run-tests.exe exited with 0 although planted tests failed"
[[ $passed == 1 && $failed == 2 ]] ||
  fail "the closing line of the planted run counts ${passed:-?} passed, ${failed:-?} failed, not 1 and 2"
grep -q 'planted/over-its-time-limit failed: over its time limit' <<<"$output" ||
  fail "the runner did not report the test over its time limit"
# The planted failure prints nothing, which under Wine looks like Wine
# ending it before it started: run once more, and still counted as failed.
grep -q 'planted/exits-with-1: Wine ended it before it printed anything (failed: exit code 1); started again' \
  <<<"$output" || fail "the runner did not run the silent failure once more under Wine"

if [[ -n ${letter:-} ]]; then
  WINEPREFIX=$prefix bash "$root/tests/e2e/drive_root.sh" unmap "$letter" "$kit/$folder" "$root" >/dev/null
fi
if ((problems > 0)); then
  echo "the test kit: FAILED ($problems problems)"
  exit 1
fi
echo "the test kit: passed ($listed tests, the machine put back, planted failures counted)"
