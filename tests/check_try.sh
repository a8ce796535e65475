#!/usr/bin/env bash
# tools/try.sh on a tree's own pair, copied under names with spaces, in the
# prefix that CTest handed the test: with the product installed it reports
# the archive and the setup program started, no box, the setup program
# removed and exit code 0; with the product missing, the launcher's box by
# its caption and text, with a picture, and the archive not started; a file
# that is no Windows program is refused before Wine is asked. A pair that
# does not run to its end exits non-zero with the reason on its last line:
# an archive that fails, an archive that a pinned launcher refuses, and a
# launcher that shows the prerequisite box as it should but ends with
# another code than 0. The prefix is left as it was found. The reports stay
# in try_pair/ of the folder it runs in.
# Usage: check_try.sh SOURCE_DIR LAUNCHER ARCHIVE PINNED_LAUNCHER FAILING_ARCHIVE STAND_IN
#   PINNED_LAUNCHER: a launcher pinned to another archive than ARCHIVE
#   FAILING_ARCHIVE: a program that, started as the archive, ends with 1 and
#                    leaves no setup program
#   STAND_IN: box_stand_in.exe, which shows the box its environment names and
#             ends with the code named there
set -euo pipefail
source_dir=$1 launcher=$2 archive=$3 pinned_launcher=$4 failing_archive=$5 stand_in=$6
readonly reports="$PWD/try_pair"
readonly pair="$reports/a vendor's pair"
readonly png_signature=89504e470d0a1a0a
failures=()
fail() { failures+=("$*"); }

# The launcher's texts, from its source.
text_of() { sed -n "s/^inline constexpr char $1\[\] = \"\(.*\)\";\$/\1/p" "$source_dir/src/Messages.h"; }
caption=$(text_of kPrerequisiteCaption)
box_text=$(text_of kPrerequisiteMissingText)
[[ -n $caption && $box_text == *" first." ]] ||
  { echo "FAIL: the box's texts are not in $source_dir/src/Messages.h"; exit 1; }

rm -rf "$reports"
mkdir -p "$pair"
cp "$launcher" "$pair/Vendor Launcher.exe"
cp "$archive" "$pair/signed archive.exe"

# Runs tools/try.sh, from the reports' folder, with the arguments after
# NAME; its report in $report and in NAME.txt, its exit code in $status.
try_pair() {
  local name=$1
  shift
  status=0
  (cd "$reports" && "$source_dir/tools/try.sh" "$@") >"$reports/$name.txt" 2>&1 || status=$?
  report=$(<"$reports/$name.txt")
}

# The report holds a line matching PATTERN (an extended regular expression).
expect() {
  grep -qE -- "$2" <<<"$report" || fail "$1: no line /$2/ in $reports/$1.txt"
}

try_pair installed "$pair/Vendor Launcher.exe" "$pair/signed archive.exe"
((status == 0)) || fail "installed: tools/try.sh ended with $status"
expect installed '^  registry \(32-bit view\) .*\\version = 5\.0\.388$'
expect installed '^  archive started +"C:\\windows\\TQuillpak\\[0-9a-f]{32}\\varnholt\.exe" -oC:\\windows -p\*{8} -y$'
expect installed '^  setup started +"C:\\windows\\VarnSetup\.exe"$'
expect installed '^  boxes +none$'
expect installed '^  setup program +removed: '
expect installed '^  launcher exit code +0$'

try_pair missing "$pair/Vendor Launcher.exe" "$pair/signed archive.exe" --missing
((status == 0)) || fail "missing: tools/try.sh ended with $status"
expect missing '^  registry \(32-bit view\) .*: absent$'
expect missing "^  box 1 +\"$caption\", shown by vendor launcher\\.exe\$"
sed -n 's/^ *text: //p' <<<"$report" | grep -qxF -- "$box_text" ||
  fail "missing: the box's text is not \"$box_text\""
expect missing '^  archive +not started$'
expect missing '^  launcher exit code +0$'
picture=$(sed -n 's/^ *picture: //p' <<<"$report" | head -n 1)
if [[ ! -s $picture ]]; then
  fail "missing: no picture of the box (\"$picture\")"
elif [[ $(od -An -tx1 -N 8 "$picture" | tr -d ' \n') != "$png_signature" ]]; then
  fail "missing: $picture is no PNG file"
fi

# A pair that does not run to its end: non-zero, and the last line says why.
expect_refused() {
  local name=$1 reason=$2
  ((status != 0)) || fail "$name: tools/try.sh ended with 0"
  tail -n 1 <<<"$report" | grep -qE -- "^try: $reason" ||
    fail "$name: the last line is not /^try: $reason/ but: $(tail -n 1 <<<"$report")"
}
cp "$failing_archive" "$pair/failing archive.exe"
try_pair failing_archive "$pair/Vendor Launcher.exe" "$pair/failing archive.exe"
expect_refused failing_archive \
  'the archive ran, but no setup program started: "varnholt\.exe failed with exit code 1 and left no VarnSetup\.exe to start\."$'
cp "$pinned_launcher" "$pair/Pinned Launcher.exe"
try_pair refused_archive "$pair/Pinned Launcher.exe" "$pair/signed archive.exe"
expect_refused refused_archive \
  'the launcher did not start the archive: "varnholt\.exe is not the archive that this program was built to start\. It was not started\."$'
cp "$stand_in" "$pair/Stand In.exe"
export TQUILLPAK_STAND_IN_CAPTION=$caption TQUILLPAK_STAND_IN_TEXT=$box_text
TQUILLPAK_STAND_IN_EXIT_CODE=7 try_pair exit_code "$pair/Stand In.exe" "$pair/signed archive.exe" \
  --missing
expect exit_code '^  launcher exit code +7$'
expect_refused exit_code 'the launcher ended with exit code 7$'
unset TQUILLPAK_STAND_IN_CAPTION TQUILLPAK_STAND_IN_TEXT

try_pair not_a_program "$source_dir/README.md" "$pair/signed archive.exe"
((status != 0)) || fail "not_a_program: tools/try.sh ended with 0 for a text file as the launcher"
expect not_a_program 'is not a Windows program$'

# The prefix as it was: no product, no copies, no debug channels for the
# programs started after.
source "$source_dir/tools/lib.sh"
source "$source_dir/tools/pair-lib.sh"
use_allocated_prefix
if wine_reg query "$product_maker_key" /reg:32 >/dev/null; then
  fail "the product's key is left in the prefix"
fi
if wine_reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
  /v WINEDEBUG >/dev/null; then
  fail "WINEDEBUG is left in the machine's environment"
fi
[[ ! -e $WINEPREFIX/drive_c/tquillpak-try ]] || fail "the copied pair is left in the prefix"

if ((${#failures[@]} > 0)); then
  printf 'FAIL: %s\n' "${failures[@]}"
  for name in installed missing failing_archive refused_archive exit_code not_a_program; do
    printf '\n%s.txt:\n' "$name"
    cat "$reports/$name.txt"
  done
  exit 1
fi
echo "ok: tools/try.sh reported the archive and the setup program started and the setup" \
  "program removed, the box by its text with a picture; it ended non-zero, saying why, for" \
  "an archive that failed, one refused, another exit code, and a file that is no program;" \
  "the prefix is as it was"
