#!/usr/bin/env bash
# tools/try.sh on a tree's own pair, copied under names with spaces, in the
# prefix that CTest handed the test: with the product installed it reports
# the archive and the setup program started, no box, the setup program
# removed and exit code 0; with the product missing, the launcher's box by
# its caption and text, with a picture, and the archive not started; a file
# that is no Windows program is refused before Wine is asked. The prefix is
# left as it was found.
# Usage: check_try.sh SOURCE_DIR LAUNCHER ARCHIVE
set -euo pipefail
source_dir=$1 launcher=$2 archive=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The launcher's texts, from its source.
text_of() { sed -n "s/^constexpr char $1\[\] = \"\(.*\)\";\$/\1/p" "$source_dir/src/Main.cpp"; }
caption=$(text_of kMessageCaption)
box_text="$(text_of kMessageFirstPiece)$(text_of kRequiredVersion)$(text_of kMessageLastPiece)"
[[ -n $caption && $box_text == *" first." ]] ||
  { echo "FAIL: the box's texts are not in $source_dir/src/Main.cpp"; exit 1; }

pair="$work/a vendor's pair"
mkdir -p "$pair"
cp "$launcher" "$pair/Vendor Launcher.exe"
cp "$archive" "$pair/signed archive.exe"
readonly png_signature=89504e470d0a1a0a

# Runs tools/try.sh from a folder of its own with the arguments given; its
# report in $report, its exit code in $status.
try_pair() {
  status=0
  report=$(cd "$work" && "$source_dir/tools/try.sh" "$@" 2>&1) || status=$?
}

# The report holds a line matching PATTERN (an extended regular expression),
# or FAIL names WHAT.
expect() {
  local what=$1 pattern=$2
  grep -qE -- "$pattern" <<<"$report" || fail "$what: no line /$pattern/ in the report"
}

try_pair "$pair/Vendor Launcher.exe" "$pair/signed archive.exe"
((status == 0)) || fail "installed: tools/try.sh ended with $status"
expect "installed" '^  registry \(32-bit view\) .*\\version = 5\.0\.388$'
expect "installed" '^  archive started +"C:\\windows\\Temp\\[^"]*\\varnholt\.exe" -oC:\\windows -p'
expect "installed" '^  setup started +"C:\\windows\\VarnSetup\.exe"$'
expect "installed" '^  boxes +none$'
expect "installed" '^  setup program +removed: '
expect "installed" '^  launcher exit code +0$'
((failures == 0)) || printf '%s\n' "$report"
failures_before=$failures

try_pair "$pair/Vendor Launcher.exe" "$pair/signed archive.exe" --missing
((status == 0)) || fail "missing: tools/try.sh ended with $status"
expect "missing" '^  registry \(32-bit view\) .*: absent$'
expect "missing" "^  box 1 +\"$caption\", shown by vendor launcher\\.exe\$"
sed -n 's/^ *text: //p' <<<"$report" | grep -qxF -- "$box_text" ||
  fail "missing: the box's text is not \"$box_text\""
expect "missing" '^  archive +not started$'
expect "missing" '^  launcher exit code +0$'
picture=$(sed -n 's/^ *picture: //p' <<<"$report" | head -n 1)
if [[ ! -s $picture ]]; then
  fail "missing: no picture of the box (\"$picture\")"
elif [[ $(od -An -tx1 -N 8 "$picture" | tr -d ' \n') != "$png_signature" ]]; then
  fail "missing: $picture is no PNG file"
fi
((failures == failures_before)) || printf '%s\n' "$report"

try_pair "$source_dir/README.md" "$pair/signed archive.exe"
((status != 0)) || fail "a text file as the launcher: tools/try.sh ended with 0"
expect "not a program" 'is not a Windows program$'

# The prefix as it was: no product, no copies, no debug channels for the
# programs started after.
source "$source_dir/tools/lib.sh"
use_allocated_prefix
if "$wine64" reg query 'HKLM\SOFTWARE\VarnholtLab' /reg:32 >/dev/null 2>&1; then
  fail "the product's key is left in the prefix"
fi
if "$wine64" reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
  /v WINEDEBUG >/dev/null 2>&1; then
  fail "WINEDEBUG is left in the machine's environment"
fi
[[ ! -e $WINEPREFIX/drive_c/tquillpak-try ]] || fail "the copied pair is left in the prefix"

if ((failures == 0)); then
  echo "ok: tools/try.sh reported the archive and the setup program started and the setup" \
    "program removed, the box by its text with a picture, and refused a file that is no" \
    "program; the prefix is as it was"
fi
((failures == 0))
