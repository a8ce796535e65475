#!/usr/bin/env bash
# Runs a program of either Windows build under Wine, in the project's private
# prefix, or in the prefix of its pool that CTest handed the test: the
# 64-bit loader hands 32-bit programs to the 32-bit one, which tools/test.sh
# sets up. tools/test.sh prepares the prefix and the display;
# without a display, Wine's dialogs would return at once, unseen, so refuse.
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/lib.sh"
if [[ -z ${DISPLAY:-} ]]; then
  echo "wine-run.sh: no DISPLAY; run the tests through tools/test.sh" >&2
  exit 2
fi
WINEPREFIX=${WINEPREFIX:-$root/$default_wineprefix_relative}
export WINEPREFIX
export_wine_environment
use_allocated_prefix
# The first program of a session that needs Wine's desktop starts it, and
# the desktop process inherits that program's output. Given the caller's
# pipe, it would keep the caller (ctest) waiting until the desktop quits,
# long after the program itself has ended; so the program writes to a file.
output=$(mktemp)
trap 'rm -f "$output"' EXIT
# Wine writes what its debug channels show to the Unix standard error that
# a program inherits, here this file; a test that turns a channel on for
# a program it starts reads that program's lines back from it.
export TQUILLPAK_WINE_OUTPUT=$output
"$wine64" "$@" >"$output" 2>&1
status=$?
# Every program run here is a test program, which prints as soon as it
# starts. Failing without any output means that Wine ended it before it ever
# started (seen once in CI among some thousand starts; WINEDEBUG=-all keeps
# Wine's reason to itself). That is no verdict on the code, so it runs once
# more; each rerun is written down, and tools/test.sh lists them at its end.
if ((status != 0)) && [[ ! -s $output ]]; then
  printf '%s: Wine ended %s with status %d before it printed anything; started again\n' \
    "$(date -u +%FT%TZ)" "$*" "$status" | tee -a "$root/$wine_restarts_log_relative" >&2
  "$wine64" "$@" >"$output" 2>&1
  status=$?
fi
# A test that saw Wine end a program of the launcher's before it had
# started runs that part once more itself and says so on a line of its own
# ("started again: ..."): listed with the restarts above.
while IFS= read -r line; do
  printf '%s: %s: %s\n' "$(date -u +%FT%TZ)" "$*" "$line" |
    tee -a "$root/$wine_restarts_log_relative" >&2
done < <(grep -a '^started again: ' "$output" | tr -d '\r')
cat "$output"
exit "$status"
