#!/usr/bin/env bash
# Checks, from Wine's trace of the calls between modules, that the launcher
# restricts the DLL search to the system folder before the C runtime starts
# (and with it the static initialisers, the application's window among them)
# and before it loads any DLL itself. The launcher is stopped after a few
# seconds, whatever it is doing by then.
# Usage: check_entry_order.sh LAUNCHER   (in a Wine session: WINEPREFIX, DISPLAY)
set -euo pipefail
source "$(dirname "$0")/../tools/lib.sh"
use_allocated_prefix
launcher=$1
seconds=10
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$launcher" "$work/"
cd "$work"
name=$(basename "$launcher")
WINEDEBUG=+pid,+loaddll,+relay timeout "$seconds" "$wine64" "$name" \
  >/dev/null 2>"$work/trace.txt" || true

# Wine's own helper processes show in the trace too: keep the launcher's
# lines, those of the process that loaded its executable.
pid=$(grep -F "loaddll" "$work/trace.txt" | grep -m 1 -F "\\$name\"" | cut -d: -f1 || true)
[[ -n $pid ]] || { echo "FAIL: the launcher's process is not in the trace"; exit 1; }
grep "^$pid:" "$work/trace.txt" >"$work/relay.txt" || true

# Line number of the first call matching $1, or nothing.
first() { grep -n -m 1 -E "$1" "$work/relay.txt" | cut -d: -f1 || true; }
restrict=$(first 'Call KERNEL32\.SetDefaultDllDirectories\(00000800\)')
runtime=$(first 'Call msvcrt\.')
load=$(first 'Call KERNEL32\.LoadLibrary')
echo "restricted at trace line ${restrict:-none}; first C runtime call ${runtime:-none};" \
  "first LoadLibrary ${load:-none}"
[[ -n $restrict && -n $runtime ]] || { echo "FAIL: a call is missing from the trace"; exit 1; }
((restrict < runtime)) || { echo "FAIL: the C runtime ran before the search was restricted"; exit 1; }
[[ -z $load ]] || ((restrict < load)) || { echo "FAIL: a DLL was loaded before"; exit 1; }
echo "ok: the DLL search is restricted first"
