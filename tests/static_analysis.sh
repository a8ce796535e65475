#!/usr/bin/env bash
# The static-analysis gate: clang-tidy (with the repository's .clang-tidy) and
# cppcheck over the product's sources, as each build compiles them.
# Usage: static_analysis.sh SOURCE_DIR BUILD_ROOT
set -euo pipefail
source_dir=$1 build_root=$2
cd "$source_dir"

portable=(framework/SysUtils.cpp framework/Classes.cpp framework/LeadBytePortable.cpp
          src/Miscfunctions.cpp src/Versionutil.cpp)
windows=(framework/SysUtils.cpp framework/Classes.cpp framework/LeadByteWindows.cpp
         framework/Registry.cpp framework/Forms.cpp framework/SystemLibraries.cpp
         src/Miscfunctions.cpp src/Versionutil.cpp src/Regutil.cpp src/Main.cpp src/TQuillpak.cpp)
status=0

run() {
  echo "== $*"
  "$@" || status=1
}

run clang-tidy -p "$build_root/host" --quiet "${portable[@]}"

# clang reads the mingw compiler's commands but brings its own intrinsics:
# take only the C++ library and the Windows headers of the cross toolchain.
for triple in x86_64-w64-mingw32 i686-w64-mingw32; do
  preset=windows-x64
  [[ $triple == i686* ]] && preset=windows-x86
  gcc_include=$(dirname "$("$triple-g++-posix" -print-libgcc-file-name)")/include
  run clang-tidy -p "$build_root/$preset" --quiet --extra-arg=--target=$triple \
    --extra-arg=-nostdinc++ --extra-arg=-isystem"$gcc_include/c++" \
    --extra-arg=-isystem"$gcc_include/c++/$triple" \
    --extra-arg=-isystem"/usr/$triple/include" "${windows[@]}"
done

cppcheck_args=(--quiet --error-exitcode=1 --inline-suppr --std=c++17 --language=c++
               --enable=warning,performance,portability,style -I framework -I src)
run cppcheck "${cppcheck_args[@]}" framework src
run cppcheck "${cppcheck_args[@]}" -D_WIN32 -D_WIN64 framework src
run cppcheck "${cppcheck_args[@]}" -D_WIN32 framework src

((status == 0)) && echo "static analysis: clean"
exit "$status"
