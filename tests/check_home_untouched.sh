#!/usr/bin/env bash
# Nothing outside build/: a Wine prefix made as the project makes every one
# of its prefixes (tools/lib.sh), with a program run in it, leaves the
# user's home as it was. Wine's menu builder would write its menus, desktop
# files and file associations there. The home is an empty one of the test's
# own, so that what other programs of the machine write to the real one
# cannot mask or fake a finding.
# Usage: check_home_untouched.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check_common.sh"

# The prefix in the tree that runs the test; the home in the scratch folder.
prefix=$PWD/home_untouched/prefix
export HOME=$work/home
mkdir -p "$HOME"
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
(
  source "$source_dir/tools/lib.sh"
  trap stop_wine_session EXIT
  start_wine_session "$prefix"
  # A program that a prefix's shortcuts start, run as any test runs one.
  "$wine64" cmd /c exit 0
) >"$work/session.log" 2>&1 || {
  cat "$work/session.log"
  echo "FAIL: cannot make a Wine prefix"
  exit 1
}
[[ -f $prefix/system.reg ]] || fail "no prefix was made in $prefix"
left=$(cd "$HOME" && find . -mindepth 1 | sort)
[[ -z $left ]] || fail "the home gained, while the prefix was made:"$'\n'"$left"
rm -rf "$prefix"
finish "a prefix made as the project makes one left the home as it was"
