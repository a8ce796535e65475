#!/usr/bin/env bash
# The payload recipe of docs/build-settings.md, read from there and run as
# written from the root of a copy of the checkout whose path has a space,
# with this tree's password, target and a setup program of the tests' own in
# place of the recipe's; it must make nothing outside the copy's build/. The
# launcher of this tree, under Wine, then runs the archive it made, and the
# program ran.
# Usage: check_payload_recipe.sh SOURCE_DIR LAUNCHER PASSWORD TARGET SETUP_PROGRAM
#   PASSWORD: the tree's TQUILLPAK_ARCHIVE_PASSWORD; TARGET: its NSIS target
#   SETUP_PROGRAM: a program that appends "own setup program ran" to the demo log
set -euo pipefail
source_dir=$1 launcher=$2 password=$3 target=$4 setup_program=$5
here=$(cd "$(dirname "$0")" && pwd)
source "$here/launcher_run.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What the recipe writes, and what this test puts in its place.
readonly recipe_password='%QT%Arc' recipe_program=/path/to/YourSetup.exe
readonly recipe_target=x86-unicode

# The first indented block that runs makensis on a settings file.
recipe=$(awk '
  /^    / { block = block substr($0, 5) "\n"; next }
  { if (block ~ /makensis .*-DSETTINGS=/) { printf "%s", block; done = 1; exit } block = "" }
  END { if (!done && block ~ /makensis .*-DSETTINGS=/) printf "%s", block }
' "$source_dir/docs/build-settings.md")
if [[ -z $recipe ]]; then
  echo "FAIL: docs/build-settings.md holds no makensis recipe"
  exit 1
fi
for text in "$recipe_password" "$recipe_program" "$recipe_target"; do
  if ! grep -qF -- "$text" <<<"$recipe"; then
    echo "$recipe"
    echo "FAIL: the recipe no longer says \"$text\", which this test replaces"
    exit 1
  fi
done
# In an NSIS string $ is written $$ and " as $\".
nsis_password=${password//\$/\$\$}
nsis_password=${nsis_password//\"/\$\\\"}
recipe=${recipe//"$recipe_password"/$nsis_password}
printf -v quoted_program %q "$setup_program"
recipe=${recipe//"$recipe_program"/$quoted_program}
outfile=$(sed -nE 's/.*-DOUTFILE=([^ ]+).*/\1/p' <<<"$recipe")
if [[ -z $outfile ]]; then
  echo "$recipe"
  echo "FAIL: the recipe names no -DOUTFILE"
  exit 1
fi
recipe=${recipe//"$recipe_target"/$target}

# A checkout's root, with what the script reads.
checkout="$work/check out"
mkdir -p "$checkout"
cp -r "$source_dir/payload" "$source_dir/support" "$checkout/"
outside_build() { (cd "$checkout" && find . -path ./build -prune -o -print | sort); }
outside_build >"$work/before"
if ! (cd "$checkout" && bash -euo pipefail -c "$recipe") >"$work/recipe.log" 2>&1; then
  cat "$work/recipe.log"
  echo "FAIL: the recipe, run from the checkout's root, failed:"
  echo "$recipe"
  exit 1
fi
if ! outside_build | diff "$work/before" - >"$work/made"; then
  echo "FAIL: the recipe made files outside build/: $(grep '^>' "$work/made" | paste -sd ' ' -)"
  exit 1
fi
case $outfile in
  build/*) ;;
  *)
    echo "FAIL: the recipe's archive, $outfile, is not under build/"
    exit 1
    ;;
esac

mkdir -p "$work/shipped"
cp "$launcher" "$work/shipped/"
cp "$checkout/$outfile" "$work/shipped/varnholt.exe"
if [[ -z ${WINEPREFIX:-} || -z ${DISPLAY:-} ]]; then
  echo "FAIL: no Wine session to run the launcher in; run the tests through tools/test.sh"
  exit 1
fi
source "$source_dir/tools/lib.sh"
use_allocated_prefix
log=$work/sequence.log
if ! reason=$(run_launcher "$source_dir" "$work/shipped/$(basename "$launcher")" "$log"); then
  echo "FAIL: $reason"
  exit 1
fi
if ! grep -qF "own setup program ran" "$log" 2>/dev/null; then
  echo "FAIL: the launcher did not run the program of the recipe's archive (log: $(
    tr -d '\r' <"$log" 2>/dev/null | paste -sd ';' -
  ))"
  exit 1
fi
echo "ok: the recipe, as docs/build-settings.md writes it, made from the checkout's root an" \
  "archive that this tree's launcher ran"
