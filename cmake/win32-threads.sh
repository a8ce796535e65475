#!/bin/sh
# Runs a compile or link command of the posix-threads mingw-w64 compiler
# ("...-g++-posix ARGS") with the same toolchain's Win32-threads variant
# ("...-g++-win32 ARGS"), whose C++ runtime needs no threading library. The
# other commands of a link rule (making the object archive) run unchanged.
command=$1
shift
case $command in
  *-posix) exec "${command%-posix}-win32" "$@" ;;
  *) exec "$command" "$@" ;;
esac
