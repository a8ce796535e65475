#!/usr/bin/env bash
# Checks the executable that ships, from the file itself: a 32-bit GUI
# program, stripped, loaded at a random address with non-executable data,
# Terminal-Server aware, importing only Windows' own DLLs, with a version
# resource and a manifest; and, by
# building it once more in another folder, that its bytes depend on the
# sources alone (no time stamp, no build folder).
# Usage: check_release.sh OBJDUMP EXE VERSION SOURCE_DIR BINARY_DIR SETTINGS
#   SETTINGS: a CMake initial-cache file with the tree's toolchain and settings
set -euo pipefail
objdump=$1 exe=$2 version=$3 source_dir=$4 binary_dir=$5 settings=$6
here=$(cd "$(dirname "$0")" && pwd)
failures=0

fail() {
  echo "FAIL $exe: $*"
  failures=$((failures + 1))
}

headers=$("$objdump" -p "$exe")
file_flags=$("$objdump" -f "$exe")

# What a PE header field says, e.g. field Subsystem -> "00000002 (Windows GUI)".
field() { sed -n "s|^$1[[:space:]]\+||p" <<<"$headers" | head -n 1; }
# The size column of a data directory entry, e.g. directory_size 5 (relocations).
directory_size() { awk -v n="$1" '$1 == "Entry" && $2 == n { print $4; exit }' <<<"$headers"; }

[[ $(field Magic) == *"(PE32)"* ]] || fail "not PE32 (Magic: $(field Magic))"
[[ $(field Subsystem) == *"(Windows GUI)"* ]] || fail "not a GUI program ($(field Subsystem))"
dll_flags=$(sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p' <<<"$headers")
# objdump names IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE this way.
for flag in DYNAMIC_BASE NX_COMPAT TERMINAL_SERVICE_AWARE; do
  grep -qw "$flag" <<<"$dll_flags" || fail "DllCharacteristics lacks $flag"
done
# Without relocations the loader cannot move the image, whatever the flag says.
[[ $((16#$(directory_size 5))) -gt 0 ]] || fail "no base relocation table"
if grep -qw HAS_SYMS <<<"$file_flags"; then fail "carries symbols (not stripped)"; fi
[[ $(field Time/Date) == *" 1970" ]] || fail "time stamp set: $(field Time/Date)"

# The version resource, type 16 (RT_VERSION) in the resource directory, and
# the strings that Windows shows in the file's properties.
[[ $((16#$(directory_size 2))) -gt 0 ]] || fail "no resource directory"
resources=$(sed -n '/Resource Directory section/,/Resources start at offset/p' <<<"$headers")
# A resource type: an entry of the type table, three blanks after its offset.
has_resource_type() { grep -qE "^[0-9a-f]+   Entry: ID: $1," <<<"$resources"; }
has_resource_type 0x000010 || fail "no version resource"
# Type 24 (RT_MANIFEST); what it says, manifest_test reads the way Windows does.
has_resource_type 0x000018 || fail "no application manifest"
texts=$(strings -el "$exe")
# A value follows its key as the next string of the resource, so each key is
# checked with its own value, not against text found anywhere in the file.
value_of() { awk -v key="$1" 'found { print; exit } $0 == key { found = 1 }' <<<"$texts"; }
for pair in "ProductName=TQuillpak" "FileVersion=$version" "ProductVersion=$version"; do
  key=${pair%%=*} expected=${pair#*=}
  [[ $(value_of "$key") == "$expected" ]] ||
    fail "version resource: $key is \"$(value_of "$key")\", not \"$expected\""
done
[[ -n $(value_of FileDescription) ]] || fail "version resource lacks a FileDescription"

"$here/check_pe.sh" "$objdump" pei-i386 "$exe" >/dev/null || fail "imports a DLL beyond Windows' own"

# A DLL imported directly is searched in the launcher's own folder first (a
# Downloads folder), and so are the DLLs it imports in turn: only the
# loader's own KERNEL32 and the known DLL msvcrt may be imported; every other
# comes in at run time from the system folder.
direct_imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | LC_ALL=C sort | tr '\n' ' ')
[[ $direct_imports == "KERNEL32.dll msvcrt.dll " ]] ||
  fail "imports directly $direct_imports(only KERNEL32.dll and msvcrt.dll may be)"

# An Authenticode signature lies after the image, where the security
# directory entry points (its address is a file offset); the image alone
# must be what the sources make, and small.
security_offset=$(awk '$1 == "Entry" && $2 == 4 { print $3; exit }' <<<"$headers")
image=$exe
image_bytes=$(stat -c %s "$exe")
signed=0
if [[ $((16#$(directory_size 4))) -gt 0 ]]; then
  signed=1
  image_bytes=$((16#$security_offset))
fi
max_image_bytes=214000
((image_bytes <= max_image_bytes)) ||
  fail "$image_bytes bytes, more than the $max_image_bytes that the release may have"

# From a variable, not a pipe: grep -q would end at the first match and the
# writer's SIGPIPE would turn a found folder into a failed pipeline.
all_texts=$(strings -a "$exe")
for folder in "$source_dir" "$binary_dir"; do
  if grep -qF -- "$folder" <<<"$all_texts"; then fail "names the build folder $folder"; fi
done

# Two clean builds must agree to the byte. The second build lies in another
# folder, so a build path that slipped in shows here too.
rebuild=$(mktemp -d)
trap 'rm -rf "$rebuild"' EXIT
if ((signed)); then
  image=$rebuild/unsigned.exe
  osslsigncode remove-signature -in "$exe" -out "$image" >/dev/null ||
    fail "the signature cannot be taken off"
fi
if cmake -S "$source_dir" -B "$rebuild" -C "$settings" >"$rebuild/configure.log" 2>&1 &&
  cmake --build "$rebuild" --target TQuillpak -j 2 >"$rebuild/build.log" 2>&1; then
  cmp -s "$image" "$rebuild/$(basename "$exe")" || fail "a second clean build differs"
else
  cat "$rebuild"/*.log
  fail "the second build failed"
fi

if ((failures == 0)); then
  echo "ok $exe: PE32 GUI, stripped, DYNAMIC_BASE+NX_COMPAT+TERMINAL_SERVER_AWARE with" \
    "relocations, version $version, a manifest, Windows DLLs only, no time stamp or build" \
    "folder, reproducible"
fi
((failures == 0))
