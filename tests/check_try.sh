#!/usr/bin/env bash
# tools/try.sh on a tree's own pair, copied under names with spaces, in the
# prefix that CTest handed the test: with the product installed it reports
# the archive and the setup program started, no box, the setup program
# removed and exit code 0; with the product missing, the launcher's box by
# its caption and text, with a picture, and the archive not started; a file
# that is no Windows program is refused before Wine is asked. The prefix is
# left as it was found. The reports stay in try_pair/ of the folder it runs
# in.
# Usage: check_try.sh SOURCE_DIR LAUNCHER ARCHIVE
set -euo pipefail
source_dir=$1 launcher=$2 archive=$3
readonly reports="$PWD/try_pair"
readonly pair="$reports/a vendor's pair"
readonly png_signature=89504e470d0a1a0a
failures=()
fail() { failures+=("$*"); }

# The launcher's texts, from its source.
text_of() { sed -n "s/^constexpr char $1\[\] = \"\(.*\)\";\$/\1/p" "$source_dir/src/Main.cpp"; }
caption=$(text_of kMessageCaption)
box_text="$(text_of kMessageFirstPiece)$(text_of kRequiredVersion)$(text_of kMessageLastPiece)"
[[ -n $caption && $box_text == *" first." ]] ||
  { echo "FAIL: the box's texts are not in $source_dir/src/Main.cpp"; exit 1; }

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
expect installed '^  archive started +"C:\\windows\\Temp\\[^"]*\\varnholt\.exe" -oC:\\windows -p\*{8} -y$'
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
  for name in installed missing not_a_program; do
    printf '\n%s.txt:\n' "$name"
    cat "$reports/$name.txt"
  done
  exit 1
fi
echo "ok: tools/try.sh reported the archive and the setup program started and the setup" \
  "program removed, the box by its text with a picture, and refused a file that is no" \
  "program; the prefix is as it was"
