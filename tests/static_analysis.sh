#!/usr/bin/env bash
# The static-analysis gate: clang-tidy (with the repository's .clang-tidy) and
# cppcheck over the product's sources, as each build compiles them, on every
# core. A source that a build compiles for several targets is analysed once
# for each text the compiler really reads, as the build's dependency files
# tell: the launchers built with other pins read another TrustPins.h, while
# the framework given one more include folder reads the same headers, and a
# second analysis of it adds nothing.
# Usage: static_analysis.sh SOURCE_DIR BUILD_ROOT
set -euo pipefail
source_dir=$1 build_root=$2
cd "$source_dir"

jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export work

# The product's own sources (src/ and framework/) that build $1 compiles,
# from that build's compile commands, one JSON entry a line: what the build
# adds or drops is analysed or not without a list to keep.
product_entries() {
  local database=$build_root/$1/compile_commands.json
  [[ -f $database ]] || return 0
  jq -c --arg src "$source_dir" \
    '.[] | select(.file | startswith($src + "/src/") or startswith($src + "/framework/")) |
      select(.file | test("/(src|framework)/[^/]*\\.cpp$"))' "$database"
}

# What the compiler reads for one compile command, as a digest: of the
# entry in file $1, its flags but those that only choose where headers are
# found or how code is made, and the headers that the build found for it
# (its dependency file). Without a dependency file it is merged with none.
compiled_text_digest() {
  local entry command directory object depfile
  entry=$(<"$1")
  command=$(jq -r .command <<<"$entry")
  directory=$(jq -r .directory <<<"$entry")
  object=$(sed -nE 's/.* -o ([^ ]+).*/\1/p' <<<"$command")
  depfile=$directory/$object.d
  [[ -n $object && -f $depfile ]] || { echo "unread:$1"; return; }
  {
    sed -E 's/ -o [^ ]+//; s/ @[^ ]+\.rsp//g; s/ -(I|isystem) ?[^ ]+//g; s/ -flto[^ ]*//g;
      s/ -fno-fat-lto-objects//g' <<<"$command"
    sed -E '1s/^[^:]*://; s/\\$//' "$depfile" | tr -s ' ' '\n' | sed '/^$/d' | sort
  } | sha256sum | cut -d' ' -f1
}
export -f compiled_text_digest

# Writes, for build $1, a compile database of one entry for each translation
# unit that really differs, as $work/tidy/<build>/<n>/compile_commands.json.
split_database() {
  local build=$1 n=0 entry
  mkdir -p "$work/entries/$build"
  while IFS= read -r entry; do
    n=$((n + 1))
    echo "$entry" >"$work/entries/$build/$n.json"
  done < <(product_entries "$build")
  if ((n == 0)); then
    echo "no product sources in $build_root/$build/compile_commands.json; build $build first" >&2
    exit 1
  fi
  printf '%s\n' "$work/entries/$build/"*.json |
    xargs -P "$jobs" -I{} bash -c 'echo "$(compiled_text_digest "$1") $1"' _ {} >"$work/$build.digests"
  local digest path file kept=0
  declare -A seen=()
  while read -r digest path; do
    file=$(jq -r .file "$path")
    [[ -n ${seen[$file $digest]:-} ]] && continue
    seen[$file $digest]=1
    kept=$((kept + 1))
    mkdir -p "$work/tidy/$build/$kept"
    jq -s . "$path" >"$work/tidy/$build/$kept/compile_commands.json"
  done < <(sort -k2 -V "$work/$build.digests")
  echo "$build: $kept translation units of $n compile commands"
}

# clang reads the mingw compiler's commands but brings its own intrinsics:
# take only the C++ library and the Windows headers of the cross toolchain.
windows_arguments() {
  local triple=$1 gcc_include
  gcc_include=$(dirname "$("$triple-g++-posix" -print-libgcc-file-name)")/include
  echo "--extra-arg=--target=$triple --extra-arg=-nostdinc++"
  echo "--extra-arg=-isystem$gcc_include/c++ --extra-arg=-isystem$gcc_include/c++/$triple"
  echo "--extra-arg=-isystem/usr/$triple/include"
}

cppcheck_args=(--quiet --error-exitcode=1 --inline-suppr --std=c++17 --language=c++
               --enable=warning,performance,portability,style -I framework -I src)

# The jobs, one a line: a translation unit for clang-tidy, or a cppcheck
# configuration.
job_list=$work/jobs
: >"$job_list"
for build in host windows-x64 windows-x86; do
  split_database "$build"
  case $build in
    host) extra='' ;;
    windows-x64) extra=$(windows_arguments x86_64-w64-mingw32 | tr '\n' ' ') ;;
    windows-x86) extra=$(windows_arguments i686-w64-mingw32 | tr '\n' ' ') ;;
  esac
  for dir in "$work/tidy/$build"/*/; do
    file=$(jq -r '.[0].file' "$dir/compile_commands.json")
    echo "clang-tidy -p ${dir%/} --quiet $extra ${file#"$source_dir"/}" >>"$job_list"
  done
done
for defines in '' '-D_WIN32 -D_WIN64' '-D_WIN32'; do
  echo "cppcheck ${cppcheck_args[*]} $defines framework src" >>"$job_list"
done

# Each job's output and verdict in files of its own, shown in the list's
# order once all have ended.
run_job() {
  local number=$1 command
  command=$(sed -n "${number}p" "$work/jobs")
  # The job's words are its arguments.
  if $command >"$work/out.$number" 2>&1; then
    echo 0 >"$work/status.$number"
  else
    echo 1 >"$work/status.$number"
  fi
}
export -f run_job
seq 1 "$(wc -l <"$job_list")" | xargs -P "$jobs" -I{} bash -c 'run_job "$1"' _ {}

status=0
number=0
while IFS= read -r command; do
  number=$((number + 1))
  verdict=$(cat "$work/status.$number" 2>/dev/null || echo 1)
  # clang-tidy counts, even with --quiet, the warnings it was not asked for.
  shown=$(grep -vE '^[0-9]+ warnings? generated\.$' "$work/out.$number" 2>/dev/null || true)
  if ((verdict != 0)) || [[ -n $shown ]]; then
    echo "== ${command//$work\//}"
    [[ -z $shown ]] || echo "$shown"
  fi
  ((verdict == 0)) || status=1
done <"$job_list"

echo "static analysis: $number jobs on $jobs cores"
((status == 0)) && echo "static analysis: clean"
exit "$status"
