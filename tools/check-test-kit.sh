#!/usr/bin/env bash
# Checks the Windows test kit under Wine, running none of its tests: CTest
# has run them once already (tools/test.sh). Unpacks ZIP (tools/test-kit.sh)
# into a fresh folder of a fresh Wine prefix, with no drive left that
# reaches the build, and fails unless
# - the kit lists every test that CTest ran of the two Windows trees (the
#   ctest.log files that tools/test.sh writes), as a test or left out with
#   its reason, and no other; a list planted without one of them must fail;
# - its certificates last a release's testing, and it holds no key;
# - run-tests.exe, on tests planted in its list, counts a run with exactly
#   one failure as failed, a test over its time limit as failed, and skips
#   the rows that need the Japanese ANSI code page where it is another,
#   counted apart with the reason, and runs them where it is that;
# - the prefix afterwards trusts none of the kit's authorities, holds none
#   of the tests' registry keys, has the product key as it was and the
#   Windows folders as they were, although a planted test changed them all.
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
readonly closing_line='^([0-9]+) passed, ([0-9]+) failed(, ([0-9]+) skipped)?$'
# The ANSI code page of Windows set to Japanese for non-Unicode programs.
readonly japanese_code_page=932

problems=0
fail() {
  echo "FAIL: $*"
  problems=$((problems + 1))
}

rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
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

# Runs the kit's runner with the given arguments, under the Unix locale
# $kit_locale if set; its output in $output,
# its exit code in $status, the numbers of its closing line in $passed,
# $failed and $skipped (empty when it has none).
run_kit() {
  : >"$prefix/drive_c/$wine_output_name"
  status=0
  # Into a file, as tools/wine-run.sh does: Wine's desktop process would
  # otherwise hold the pipe open.
  env ${kit_locale:+LC_ALL=$kit_locale} "$wine_output_variable=C:\\$wine_output_name" \
    "$wine64" "$windows_kit\\run-tests.exe" "$@" \
    >"$prefix/run-tests.out" 2>>"$prefix/drive_c/$wine_output_name" <"/dev/null" || status=$?
  output=$(tr -d '\r' <"$prefix/run-tests.out")
  passed='' failed='' skipped=''
  if [[ $(tail -n 1 <<<"$output") =~ $closing_line ]]; then
    passed=${BASH_REMATCH[1]} failed=${BASH_REMATCH[2]} skipped=${BASH_REMATCH[4]}
  fi
  if [[ -z $passed ]]; then
    fail "run-tests.exe $* ended without its closing line (exit code $status)"
  fi
}

# The kit holds every test that CTest ran of the two Windows trees, and no
# other: each is a test of the list or left out with its reason.
kit_names() { sed -n 's/^test //p; s/^left-out \([^:]*\):.*/\1/p' "$1" | sort; }
ctest_names() {
  local tree log
  for tree in "${windows_presets[@]}"; do
    log=$root/build/$tree/ctest.log
    [[ -f $log ]] || { echo "no $log: run the check through tools/test.sh" >&2; return 1; }
    sed -nE "s#^ *[0-9]+/[0-9]+ Test +\#[0-9]+: (.*[^ ]) \.+ *(\*+)?[A-Za-z].*#$tree/\1#p" "$log"
  done | sort
}
# What differs between the list LIST and CTest's, a line each; empty when
# they are the same.
list_differences() {
  comm -3 <(kit_names "$1") <(printf '%s\n' "$ctest_list") |
    sed -E 's/^\t(.*)/not in the kit: \1/; t; s/^(.*)/not run by CTest: \1/'
}
listed=$(grep -c '^test ' "$kit/tests.txt")
left_out=$(grep -c '^left-out ' "$kit/tests.txt")
if ctest_list=$(ctest_names); then
  echo "CTest ran $(wc -l <<<"$ctest_list") tests of the two trees; the kit lists $listed and leaves out $left_out"
  differences=$(list_differences "$kit/tests.txt")
  [[ -z $differences ]] || fail "the kit's list is not CTest's: $differences"
  # Planted: the list without its first test must not pass.
  dropped_test=$(grep -m 1 '^test ' "$kit/tests.txt" | sed 's/^test //')
  grep -vxF "test $dropped_test" "$kit/tests.txt" >"$prefix/tests-missing-one.txt"
  grep -qxF "not in the kit: $dropped_test" <<<"$(list_differences "$prefix/tests-missing-one.txt")" ||
    fail "the list check did not miss the planted missing test $dropped_test"
else
  fail "no list of what CTest ran"
fi

# The throw-away authorities and signers last as long as a release's
# testing, and their keys stay out of the kit.
# The one signer that expired on purpose, whose pinned launcher shows that a
# pin still admits an expired certificate, is not one of them.
readonly testing_days=30 seconds_per_day=86400
readonly expired_on_purpose='*/tests/pinned/expired*'
while IFS= read -r certificate; do
  # shellcheck disable=SC2053 # a pattern, matched as one
  [[ $certificate == $expired_on_purpose ]] && continue
  span=$(($(date -d "$(openssl x509 -inform DER -in "$certificate" -noout -enddate | sed 's/^notAfter=//')" +%s) -
    $(date -d "$(openssl x509 -inform DER -in "$certificate" -noout -startdate | sed 's/^notBefore=//')" +%s)))
  ((span >= testing_days * seconds_per_day)) ||
    fail "${certificate#"$kit"/} is valid for $((span / seconds_per_day)) days, not $testing_days"
done < <(find "$kit" -type f \( -name '*.der' -o -name '*.cer' \))
keys=$({
  find "$kit" -type f \( -name '*.key' -o -name '*.pfx' -o -name '*.p12' \) -printf '%P\n'
  grep -rlE -e '-----BEGIN ([A-Z]+ )?PRIVATE KEY-----' "$kit" | sed "s#^$kit/##" || true
} | sort -u | paste -sd ' ')
[[ -z $keys ]] || fail "the kit holds private keys: $keys"

# Planted tests: a run with exactly one failure, which also leaves the
# machine changed where the runner must put it back; a run whose one test
# goes over its time limit; a test that needs the Japanese ANSI code page.
planted_value=LeftByAPlantedTest
windows_leftover='C:\windows\left-by-a-planted-test.txt'
cat >>"$kit/tests.txt" <<PLANTED
test planted-one/exits-with-1
program C:/windows/system32/cmd.exe
arg /c
arg exit 1
dir .
timeout 60
test planted-one/exits-with-0
program C:/windows/system32/cmd.exe
arg /c
arg exit 0
dir .
timeout 60
test planted-one/leaves-the-machine-changed
program C:/windows/system32/cmd.exe
arg /c
arg reg add $product_key /v $planted_value /d left /f && reg add $product_key /v $marker_name /d changed /f && reg add ${scratch_keys[0]} /f && reg add ${scratch_keys[2]} /f && echo left> $windows_leftover
dir .
timeout 60
test planted-time/over-its-time-limit
program C:/windows/system32/cmd.exe
arg /c
arg ping -n 60 127.0.0.1
dir .
timeout 2
test planted-code-page/needs-$japanese_code_page
program C:/windows/system32/cmd.exe
arg /c
arg exit 0
dir .
timeout 60
needs code-page-$japanese_code_page
PLANTED

started=$(date +%s)
run_kit --filter planted-one/
echo "$output"
((status != 0)) || fail "run-tests.exe exited with 0 although a planted test failed"
[[ $passed == 2 && $failed == 1 && -z $skipped ]] ||
  fail "the run with one failure counts ${passed:-?} passed, ${failed:-?} failed, not 2 and 1"
# The planted failure prints nothing, which under Wine looks like Wine
# ending it before it started: run once more, and still counted as failed.
grep -q 'planted-one/exits-with-1: Wine ended it before it printed anything (failed: exit code 1); started again' \
  <<<"$output" || fail "the runner did not run the silent failure once more under Wine"
grep -qiF "removed what the tests left: $windows_leftover" <<<"$output" ||
  fail "the runner did not report removing $windows_leftover"
# Each authority was added to the machine's root store. Wine keeps what is
# added to its root store in memory only, so whether it was trusted during
# the run cannot be read from outside here; the runner's report can.
for certificate in "$kit"/roots/*.cer; do
  grep -qxF "trusted for the run: roots/$(basename "$certificate")" <<<"$output" ||
    fail "the runner did not trust roots/$(basename "$certificate") for the run"
done

run_kit --filter planted-time/
echo "$output"
((status != 0)) || fail "run-tests.exe exited with 0 although a planted test went over its time limit"
[[ $passed == 0 && $failed == 1 ]] ||
  fail "the run over the time limit counts ${passed:-?} passed, ${failed:-?} failed, not 0 and 1"
grep -q 'planted-time/over-its-time-limit failed: over its time limit' <<<"$output" ||
  fail "the runner did not report the test over its time limit"

# Wine takes the ANSI code page from the Unix locale that a process starts
# with; under a Japanese one the rows that need 932 run, under another they
# are skipped, counted apart, with the reason: the kit's own LeadByte rows
# and the planted one.
lead_byte_rows=$(grep -c '^test .*LeadByte' "$kit/tests.txt" || true)
((lead_byte_rows > 0)) || fail "the kit lists no LeadByte tests"
kit_locale=C.UTF-8 run_kit --filter LeadByte
echo "$output"
[[ $status == 0 && $passed == 0 && $failed == 0 && $skipped == "$lead_byte_rows" ]] ||
  fail "under another code page the LeadByte rows were not all skipped: exit code $status, ${passed:-?} passed, ${failed:-?} failed, ${skipped:-no} skipped of $lead_byte_rows"
grep -qE "LeadByte.* skipped: the ANSI code page is [0-9]+, not $japanese_code_page" <<<"$output" ||
  fail "the runner did not say why it skipped the LeadByte rows"
kit_locale=C.UTF-8 run_kit --filter planted-code-page/
[[ $status == 0 && $passed == 0 && $skipped == 1 ]] ||
  fail "under another code page the planted row was not skipped: ${passed:-?} passed, ${skipped:-no} skipped"
kit_locale=ja_JP.UTF-8 run_kit --filter planted-code-page/
echo "$output"
[[ $status == 0 && $passed == 1 && $failed == 0 && -z $skipped ]] ||
  fail "under code page $japanese_code_page the planted row did not run: ${passed:-?} passed, ${skipped:-no} skipped"
echo "the kit's planted runs took $(($(date +%s) - started)) s"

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

if [[ -n ${letter:-} ]]; then
  WINEPREFIX=$prefix bash "$root/tests/e2e/drive_root.sh" unmap "$letter" "$kit/$folder" "$root" >/dev/null
fi
if ((problems > 0)); then
  echo "the test kit: FAILED ($problems problems)"
  exit 1
fi
echo "the test kit: passed ($listed tests and $left_out left out, as CTest ran them; the machine put back; planted failures counted)"
