#!/usr/bin/env bash
# The static-analysis gate: clang-tidy (with the repository's .clang-tidy) and
# cppcheck over the product's sources, as each build compiles them.
# Usage: static_analysis.sh SOURCE_DIR BUILD_ROOT
set -euo pipefail
source_dir=$1 build_root=$2
cd "$source_dir"

status=0

# The product's own sources (src/ and framework/) that a build compiles, as
# paths below the source folder, from that build's compile commands: what the
# build adds or drops is analysed or not without a list to keep. CMake writes
# each entry's "file" on a line of its own.
product_sources() {
  local database=$build_root/$1/compile_commands.json
  grep -oE '"file": *"[^"]*"' "$database" | sed -E 's/^"file": *"(.*)"$/\1/' |
    sed -nE "s#^$source_dir/((src|framework)/[^/]*\.cpp)\$#\1#p" | sort -u
}

# Fills the array named $1 with the product's sources of build $2; stops the
# gate when there are none, which means the build is missing.
read_sources() {
  mapfile -t "$1" < <(product_sources "$2" 2>/dev/null || true)
  local -n sources=$1
  if ((${#sources[@]} == 0)); then
    echo "no product sources in $build_root/$2/compile_commands.json; build $2 first" >&2
    exit 1
  fi
}

run() {
  echo "== $*"
  "$@" || status=1
}

read_sources portable host
run clang-tidy -p "$build_root/host" --quiet "${portable[@]}"

# clang reads the mingw compiler's commands but brings its own intrinsics:
# take only the C++ library and the Windows headers of the cross toolchain.
for triple in x86_64-w64-mingw32 i686-w64-mingw32; do
  preset=windows-x64
  [[ $triple == i686* ]] && preset=windows-x86
  read_sources windows "$preset"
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
