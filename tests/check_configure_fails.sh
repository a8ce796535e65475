#!/usr/bin/env bash
# Configures the project in a scratch folder with a bad build setting and
# passes when the configure fails and says why.
# Usage: check_configure_fails.sh SOURCE_DIR SETTINGS EXPECTED [-DVAR=VALUE]...
#   SETTINGS: a CMake initial-cache file with the tree's toolchain and settings
#   EXPECTED: text the configure's output must hold (an extended regular
#             expression); in a VALUE, @EMPTY@ names an empty file made here,
#             @TWO_LINES@ a file of two lines
set -euo pipefail
source_dir=$1 settings=$2 expected=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/empty.exe"
printf 'first line\nsecond line\n' >"$work/two-lines"
arguments=()
for argument in "$@"; do
  argument=${argument//@EMPTY@/$work/empty.exe}
  arguments+=("${argument//@TWO_LINES@/$work/two-lines}")
done
if cmake -S "$source_dir" -B "$work/build" -C "$settings" "${arguments[@]}" >"$work/log" 2>&1; then
  cat "$work/log"
  echo "FAIL: the configure passed with $*"
  exit 1
fi
# CMake wraps long messages; compare them on one line. From a variable, not
# a pipe: grep -q ends at the first match, and the writer's SIGPIPE would
# turn a found message into a failed pipeline.
one_line=$(tr -s ' \n' ' ' <"$work/log")
if ! grep -qE -- "$expected" <<<"$one_line"; then
  cat "$work/log"
  echo "FAIL: the configure failed without saying \"$expected\""
  exit 1
fi
echo "ok: the configure failed with $*, saying \"$expected\""
