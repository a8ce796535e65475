#!/usr/bin/env bash
# Builds both Windows trees as tools/test.sh does and packs their Windows
# tests into build/test-kit/TQuillpak-tests-<version>.zip, to be run on a
# real Windows by run-tests.exe (kit/). The list of tests comes from CTest's
# own description of the two trees; what only Linux can run stays out and
# the list says why. The fixtures that shell scripts make are made here and
# carried in the kit. Prints the zip's path last.
# Usage: tools/test-kit.sh [--built]
#   --built: the trees are built as tools/test.sh builds them, and are packed
#            as they are, without a configure and a build that would find
#            nothing to do.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/lib.sh

readonly build=$root/build
readonly out=$build/test-kit
readonly emulator=$root/tools/wine-run.sh
# ctest's time limit for a test that sets none.
readonly ctest_default_timeout=1500
# The ANSI code page of Windows set to Japanese for non-Unicode programs.
readonly japanese_code_page=932

if [[ ${1:-} != --built ]]; then
  for preset in "${windows_presets[@]}"; do
    echo "building $preset (log: build/$preset-build.log)"
    build_preset "$preset" "build/$preset-build.log"
  done
fi
version=$(<"$build/windows-x64/kit/version.txt")
kit_name=TQuillpak-tests-$version
stage=$out/$kit_name
rm -rf "$out"
mkdir -p "$stage"

# CTest lists the GoogleTest cases by running the programs (PRE_TEST
# discovery), under Wine; in the caller's session if there is one, or else
# in a prefix of its own, a copy of the project's when that exists: the
# trees' sessions copy the project's prefix when they start, which a Wine
# session running in it would write under.
own_session=0
if [[ -z ${DISPLAY:-} ]]; then
  trap stop_wine_session EXIT
  template=$root/$default_wineprefix_relative
  [[ -d $template ]] || template=
  start_wine_session "$out/prefix" 1 "$template"
  own_session=1
fi
for preset in "${windows_presets[@]}"; do
  ctest --preset "$preset" --show-only=json-v1 >"$out/$preset.json"
done
if ((own_session)); then
  stop_wine_session
  rm -rf "$out/prefix"
fi

# Two characters that no test's name, command or properties hold: one ends
# each field of a test's line below, the other each item of a field that is
# a list. The loop over the tests reads them with the shell's own means: a
# jq for each field of each test, some 3400 of them, cost minutes of CPU.
readonly field=$'\x1f' item=$'\x1e'

# One line per test of both trees, in CTest's order, its fields separated by
# $field: its tree, its name, the fixtures that it sets up and those it
# cleans up (space-separated), its working folder (empty when it names none),
# its command and, for a Windows program, its lines of the list after "dir"
# (these two each item ended by $item), and last whether it is a Windows
# program (run through the emulator).
tests_of() {
  jq -r --arg tree "$1" --arg emulator "$emulator" --arg x86 "$build/windows-x86" \
    --arg field "$field" --arg item "$item" --argjson default_timeout "$ctest_default_timeout" \
    --arg code_page "$japanese_code_page" '
    def values_of: . // [] | if type == "array" then .[] else . end;
    def joined: . // [] | if type == "array" then join(" ") else . end;
    def listed: map(. + $item) | add // "";
    .tests[] | ((.properties // []) | map({key: .name, value: .value}) | from_entries) as $p |
    if [.name, .command[], ($p | .ENVIRONMENT, .FIXTURES_SETUP, .FIXTURES_CLEANUP,
        .FIXTURES_REQUIRED, .WORKING_DIRECTORY | values_of)] | any(.[]; tostring | test("[\n\($field)\($item)]"))
    then error("test-kit: the test \($tree)/\(.name) holds a line break or a separator of the list")
    else . end |
    [$tree, .name, ($p.FIXTURES_SETUP | joined), ($p.FIXTURES_CLEANUP | joined),
      ($p.WORKING_DIRECTORY // ""), (.command | listed),
      ([($p.ENVIRONMENT | values_of | "env " + .),
        "timeout \($p.TIMEOUT // $default_timeout)",
        ($p.FIXTURES_REQUIRED | values_of | "needs " + .),
        # Under Wine a row gets its ANSI code page from the Unix locale it
        # sets; on Windows the code page is that of the machine, and the
        # runner skips the row where it is another.
        ($p.ENVIRONMENT | values_of | select(startswith("LC_ALL=ja_JP")) | "needs code-page-" + $code_page),
        # The programs of the 32-bit tree, and programs that run one of its files.
        ([.command[], ($p.ENVIRONMENT | values_of)] | select(any(.[]; . == $x86 or startswith($x86 + "/"))) |
          "needs 32-bit")] | listed),
      (.command[0] == $emulator | tostring)] | join($field)' "$out/$1.json"
}

relative() {
  [[ $1 == "$build"/* ]] || { echo "test-kit: $1 is outside $build" >&2; return 1; }
  echo "${1#"$build"/}"
}

# Why a Linux-only test stays out, by what it runs.
reason_left_out() {
  case $(basename -- "$1") in
    check_release.sh) echo "a release file check: reads the executable with objdump and builds it again, on Linux" ;;
    check_pe.sh) echo "a release file check: reads the executables' headers with objdump, on Linux" ;;
    check_signing.sh) echo "builds and signs a tree of its own with osslsigncode, on Linux" ;;
    check_entry_order.sh) echo "reads Wine's trace of the launcher's calls, which only Wine writes" ;;
    check_try.sh) echo "runs tools/try.sh, which runs a pair under Wine on a Linux display" ;;
    *) echo "runs $(basename -- "$1") on Linux" ;;
  esac
}

list=$stage/tests.txt
{
  echo "# The Windows tests of TQuillpak $version, made by tools/test-kit.sh from CTest's"
  echo "# description of the windows-x86 and windows-x64 trees; read by run-tests.exe."
  echo "# Not here either: the host tree's tests, static analysis and fuzzing (Linux only)."
  echo "built-in $build"
} >"$list"
count=0
# All lines first, so that a jq that fails stops the kit here.
tests=$(for preset in "${windows_presets[@]}"; do tests_of "$preset" || exit; done)
[[ -n $tests ]] || { echo "test-kit: CTest lists no test of the Windows trees" >&2; exit 1; }
while IFS=$field read -r tree name setup cleanup folder arguments lines windows; do
  command=()
  while [[ -n $arguments ]]; do
    command+=("${arguments%%"$item"*}")
    arguments=${arguments#*"$item"}
  done
  if [[ $windows != true ]]; then
    # What it runs: the script that bash is given, or the command itself.
    script=${command[0]}
    [[ $(basename -- "$script") == bash ]] && script=${command[1]}
    if [[ -n $setup && $(basename -- "$script") == drive_root.sh && ${command[2]} == map ]]; then
      # A drive letter for a folder of the tree: run-tests.exe maps it.
      echo "drive ${command[3]} $(relative "${command[4]}") $setup" >>"$list"
      echo "left-out $tree/$name: maps a Wine drive; run-tests.exe maps drive ${command[3]}: itself" >>"$list"
    elif [[ -n $setup ]]; then
      echo "making the fixture $setup ($tree/$name)"
      (cd "${folder:-.}" && "${command[@]}") >"$out/$tree-$name.log" 2>&1 ||
        { cat "$out/$tree-$name.log"; echo "test-kit: the fixture $name failed" >&2; exit 1; }
      echo "made $setup" >>"$list"
      echo "left-out $tree/$name: a fixture made by a shell script when the kit was built; its files are in the kit" >>"$list"
    elif [[ -n $cleanup ]]; then
      echo "left-out $tree/$name: undoes a fixture; run-tests.exe puts the machine back itself" >>"$list"
    else
      echo "left-out $tree/$name: $(reason_left_out "$script")" >>"$list"
    fi
    continue
  fi
  program=${command[1]}
  {
    echo "test $tree/$name"
    echo "program $(relative "$program")"
    for argument in "${command[@]:2}"; do echo "arg $argument"; done
    echo "dir $(relative "${folder:-$(dirname "$program")}")"
    printf '%s' "${lines//"$item"/$'\n'}"
  } >>"$list"
  count=$((count + 1))
done <<<"$tests"

# The files: every program and DLL of both trees, the signed copies and the
# certificates the fixtures made (no keys), and the folders the tests run in.
for preset in "${windows_presets[@]}"; do
  (cd "$build" && find "$preset" \( -path '*/CMakeFiles' -o -path "$preset/googletest" \) -prune -o \
    -type f \( -iname '*.exe' -o -iname '*.dll' -o -iname '*.der' \) -print) |
    while IFS= read -r file; do
      mkdir -p "$stage/$(dirname "$file")"
      cp -p "$build/$file" "$stage/$file"
    done
done
sed -n 's/^dir //p; s/^drive [^ ]* \([^ ]*\) .*/\1/p' "$list" | sort -u | while IFS= read -r folder; do
  mkdir -p "$stage/$folder"
done
# The authorities that signed the copies, to be trusted for the run.
mkdir -p "$stage/roots"
for preset in "${windows_presets[@]}"; do
  while IFS= read -r authority; do
    certificate=roots/$preset-$(basename "$(dirname "$(dirname "$authority")")").cer
    openssl x509 -in "$authority" -outform DER -out "$stage/$certificate"
    echo "root $certificate" >>"$list"
  done < <(find "$build/$preset" -path '*/keys/authority.pem' | sort)
done

cp "$build/windows-x64/kit/run-tests.exe" "$build/windows-x64/kit/README.txt" "$stage/"
(cd "$out" && zip -qr "$kit_name.zip" "$kit_name")
echo "$count tests, $(grep -c '^left-out ' "$list") left out"
echo "$out/$kit_name.zip"
