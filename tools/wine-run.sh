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
exec /usr/lib/wine/wine64 "$@"
