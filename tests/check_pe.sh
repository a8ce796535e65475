#!/bin/sh
# Checks Windows executables from the file itself: the PE format of the
# target, and that they import no DLL beyond Windows' own.
# Usage: check_pe.sh OBJDUMP FORMAT FILE...   (FORMAT: pei-i386, pei-x86-64)
set -eu
objdump=$1 format=$2
shift 2
windows_dlls='^(kernel32|user32|gdi32|advapi32|shell32|ole32|msvcrt|ntdll|comctl32|version)\.dll$'
status=0
for exe in "$@"; do
  if ! "$objdump" -f "$exe" | grep -q "file format $format\$"; then
    echo "FAIL $exe: not $format"
    status=1
  fi
  # The headers first, so that a failing objdump, or a file whose imports it
  # cannot list, fails the check rather than leaving nothing to check.
  if ! headers=$("$objdump" -p "$exe"); then
    echo "FAIL $exe: $objdump cannot read it"
    status=1
    continue
  fi
  dlls=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p')
  if [ -z "$dlls" ]; then
    echo "FAIL $exe: no imported DLL found"
    status=1
    continue
  fi
  for dll in $dlls; do
    if ! echo "$dll" | tr 'A-Z' 'a-z' | grep -Eq "$windows_dlls"; then
      echo "FAIL $exe: imports $dll"
      status=1
    fi
  done
  [ "$status" -ne 0 ] || echo "ok $exe: $format, Windows DLLs only"
done
exit "$status"
