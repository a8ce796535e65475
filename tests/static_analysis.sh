#!/usr/bin/env bash
# The static-analysis gate: clang-tidy (with the repository's .clang-tidy) and
# cppcheck over the product's sources, as each build compiles them, on every
# core. A source that a build compiles for several targets is analysed once
# for each text clang-tidy really reads, as the build's dependency files
# tell: the launchers built with other pins read another TrustPins.h, while
# the same source compiled by the other compiler variant, or given one more
# include folder, reads the same text, and a second analysis adds nothing.
# Usage: static_analysis.sh SOURCE_DIR BUILD_ROOT
set -euo pipefail
source_dir=$1 build_root=$2
cd "$source_dir"

jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Dependency files name headers by real path; the header filter decides
# whether a finding in a header made by a build is shown.
real_source_dir=$(realpath -e "$source_dir")
real_build_root=$(realpath -e "$build_root")
header_filter=$(sed -nE "s/^HeaderFilterRegex: *(['\"]?)(.*)\1 *$/\2/p" .clang-tidy)
# The header of a launcher's pins, made from cmake/TrustPins.h.in.
pins_header_name=TrustPins.h
export work source_dir real_source_dir real_build_root header_filter pins_header_name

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

# What clang-tidy reads for one compile command, described: of the entry in
# file $1 (its fields in the .fields file beside it), its flags but those that
# only choose where headers are found or how code is made, the folders outside
# the repository that it searches for headers, and the headers that the build
# found for it (its dependency file). A header of the repository counts by its
# text: a launcher pinned to other keys reads a TrustPins.h from a folder of
# its own, and is analysed again only when its pins differ. The toolchain's
# own headers (listed in file $2) count not at all: clang-tidy reads the C++
# library of the posix variant and its own intrinsics whichever variant
# compiled the command (windows_arguments), and which of them it reads follows
# from the flags and the repository's text, both counted. Any other header
# stands by its path, one text for the whole run. Fails when anything is
# unread.
compiled_text() {
  local - directory command object depfile rsp words folder headers header sum
  set -o pipefail
  IFS=$'\t' read -r directory command _ <"${1%.json}.fields" || return
  # Undoes jq's @tsv, which doubles a backslash and writes a tab as \t.
  printf -v directory '%b' "$directory"
  printf -v command '%b' "$command"
  object=$(sed -nE 's/.* -o ([^ ]+).*/\1/p' <<<"$command")
  depfile=$directory/$object.d
  [[ -n $object && -f $depfile ]] || return
  words=$command
  for rsp in $(grep -oE ' @[^ ]+' <<<"$command" | cut -c3-); do
    [[ $rsp == /* ]] || rsp=$directory/$rsp
    words+=" $(tr -d '"' <"$rsp")" || return
  done
  sed -E 's/ -o [^ ]+//; s/ @[^ ]+\.rsp//g; s/ -(I|isystem|iquote|idirafter) ?[^ ]+//g;
    s/ -flto[^ ]*//g; s/ -fno-fat-lto-objects//g' <<<"$command"
  # The folders searched, in order, but the repository's and its builds':
  # what is read from those counts by its text below.
  grep -oE -- '(^| )-(I|isystem|iquote|idirafter) ?[^ ]+' <<<"$words" |
    sed -E 's/^ ?-(I|isystem|iquote|idirafter) ?//' | while IFS= read -r folder; do
      [[ $folder == "$source_dir"/* ]] || echo "folder $folder"
    done
  # A dependency file escapes a space in a path with a backslash. The
  # toolchain's Windows headers are links into a folder of their own: real
  # paths compare.
  headers=$(sed -E '1s/^[^:]*://; s/\\$//; s/\\ /\x1f/g' "$depfile" | tr -s ' \t' '\n\n' |
    sed '/^$/d; s/\x1f/ /g' | xargs -r -d '\n' realpath -e --) || return
  [[ -n $headers ]] || return
  headers=$(grep -Fxvf "$2" <<<"$headers") || (($? == 1)) || return
  while IFS= read -r header; do
    [[ -n $header ]] || continue
    if [[ $header == "$real_build_root"/* ]]; then
      # Made by a build: the same text made for another target reads
      # alike, but clang-tidy shows what it finds in it only where the
      # path passes the header filter. The launchers' pins, one header from
      # one template for each launcher, differ in their values alone (the
      # pins' bytes, which pin is set, the archive's size), which no check
      # reads: they count by the template's text, their values masked.
      if [[ ${header##*/} == "$pins_header_name" ]]; then
        sum=$(sed -E 's/\<(0x[0-9a-fA-F]+|[0-9]+|true|false)\>/0/g; s/\{[0, ]*\}/{}/g; s/=[0-9a-f]*"/="/' "$header" |
          sha256sum) || return
      else
        sum=$(sha256sum <"$header") || return
      fi
      local shown=0
      [[ $header =~ $header_filter ]] || shown=$?
      case $shown in
        0) echo "built ${header##*/} ${sum%% *} shown" ;;
        1) echo "built ${header##*/} ${sum%% *}" ;;
        *) echo "built $header ${sum%% *}" ;;
      esac
    elif [[ $header == "$real_source_dir"/* ]]; then
      sum=$(sha256sum <"$header") || return
      echo "source ${header#"$real_source_dir"/} ${sum%% *}"
    else
      echo "system $header"
    fi
  done < <(sort -u <<<"$headers")
}
export -f compiled_text

# The digest of compiled_text, or for an entry that cannot be read one that
# merges it with none.
compiled_text_digest() {
  local text
  text=$(compiled_text "$@") || { echo "unread:$1"; return; }
  sha256sum <<<"$text" | cut -d' ' -f1
}
export -f compiled_text_digest

# The toolchain $1's own headers, by real path: every file in the folders
# that either compiler variant searches by itself.
toolchain_headers() {
  local triple=$1 variant searched folders=''
  for variant in posix win32; do
    searched=$("$triple-g++-$variant" -xc++ -E -v /dev/null -o /dev/null 2>&1 |
      sed -n '/^#include <\.\.\.> search starts here:$/,/^End of search list\.$/p' | sed '1d; $d')
    [[ -n $searched ]] || { echo "no header folders from $triple-g++-$variant" >&2; return 1; }
    folders+=$searched$'\n'
  done
  sed 's/^ *//; /^$/d' <<<"$folders" | xargs -d '\n' realpath -e -- | sort -u |
    xargs -d '\n' -I{} find -L {} -type f -print0 | xargs -0 realpath -e -- | sort -u
}

# Writes, for build $1, a compile database of one entry for each translation
# unit that really differs, as $work/tidy/<build>/<n>/compile_commands.json,
# and the source it analyses beside it; the toolchain's headers are listed in
# file $2. jq starts once for all entries, as its start costs more than the
# rest of an entry's reading.
split_database() {
  local build=$1 toolchain=$2 n=0 entry fields
  mkdir -p "$work/entries/$build"
  product_entries "$build" >"$work/$build.entries"
  jq -r '[.directory, .command, .file] | @tsv' "$work/$build.entries" >"$work/$build.fields"
  while IFS= read -r entry && IFS= read -r fields <&3; do
    n=$((n + 1))
    echo "$entry" >"$work/entries/$build/$n.json"
    echo "$fields" >"$work/entries/$build/$n.fields"
  done <"$work/$build.entries" 3<"$work/$build.fields"
  if ((n == 0)); then
    echo "no product sources in $build_root/$build/compile_commands.json; build $build first" >&2
    exit 1
  fi
  printf '%s\n' "$work/entries/$build/"*.json |
    xargs -P "$jobs" -I{} bash -c 'echo "$(compiled_text_digest "$1" "$2") $1"' _ {} "$toolchain" \
      >"$work/$build.digests"
  local digest path file kept=0
  declare -A seen=()
  while read -r digest path; do
    IFS=$'\t' read -r _ _ file <"${path%.json}.fields"
    printf -v file '%b' "$file"
    [[ -n ${seen[$file $digest]:-} ]] && continue
    seen[$file $digest]=1
    kept=$((kept + 1))
    mkdir -p "$work/tidy/$build/$kept"
    printf '[%s]\n' "$(<"$path")" >"$work/tidy/$build/$kept/compile_commands.json"
    echo "$file" >"$work/tidy/$build/$kept/source"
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
  # The host's system headers count by path, as clang-tidy reads them where
  # the compiler did.
  toolchain=$work/$build.toolchain
  case $build in
    host) extra='' && : >"$toolchain" ;;
    windows-x64) triple=x86_64-w64-mingw32 ;;
    windows-x86) triple=i686-w64-mingw32 ;;
  esac
  if [[ $build != host ]]; then
    extra=$(windows_arguments "$triple" | tr '\n' ' ')
    toolchain_headers "$triple" >"$toolchain"
  fi
  split_database "$build" "$toolchain"
  for dir in "$work/tidy/$build"/*/; do
    file=$(<"$dir/source")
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
