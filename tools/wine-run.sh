#!/bin/sh
# Runs a program of the 64-bit Windows build under Wine, in the project's
# private prefix. tools/test.sh prepares the prefix and the display; without
# a display, Wine's dialogs would return at once, unseen, so refuse.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${DISPLAY:-}" ]; then
  echo "wine-run.sh: no DISPLAY; run the tests through tools/test.sh" >&2
  exit 2
fi
WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
# The first program of a session that needs Wine's desktop starts it, and
# the desktop process inherits that program's output. Given the caller's
# pipe, it would keep the caller (ctest) waiting until the desktop quits,
# long after the program itself has ended; so the program writes to a file.
output=$(mktemp)
trap 'rm -f "$output"' EXIT
/usr/lib/wine/wine64 "$@" >"$output" 2>&1
status=$?
cat "$output"
exit "$status"
