#!/usr/bin/env bash
# A tree built with TQUILLPAK_SETUP_PROGRAM, code signing and
# TQUILLPAK_PIN_ARCHIVE: its archive carries that program, is signed, and is
# the archive that its launcher is pinned to; under Wine the launcher runs
# it, and the program ran.
# Usage: check_setup_program.sh SOURCE_DIR SETTINGS SETUP_PROGRAM PLATFORM_FOLDER
#   SETTINGS: a CMake initial-cache file with the tree's toolchain and settings
#   SETUP_PROGRAM: a program that appends "own setup program ran" to the demo log
#   PLATFORM_FOLDER: what the tree found of its compilers (own_tree.sh)
set -euo pipefail
source_dir=$1 settings=$2 setup_program=$3 platform_folder=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/test_authority.sh"
source "$here/own_tree.sh"
source "$here/launcher_run.sh"
source "$here/check_common.sh"

if ! make_test_pkcs12 "$work" "TQuillpak setup program signer" >"$work/openssl.log" 2>&1; then
  cat "$work/openssl.log"
  echo "FAIL: cannot make the test certificates"
  exit 1
fi

tree=$work/build
if ! configure_own_tree "$platform_folder" "$source_dir" "$tree" -C "$settings" \
  -DTQUILLPAK_SETUP_PROGRAM="$setup_program" -DTQUILLPAK_PIN_ARCHIVE=ON \
  -DTQUILLPAK_SIGN_PKCS12="$work/signer.p12" -DTQUILLPAK_SIGN_PASSWORD_FILE="$work/password" \
  >"$work/configure.log" 2>&1 ||
  ! cmake --build "$tree" --target TQuillpak -j 2 >"$work/build.log" 2>&1; then
  cat "$work"/configure.log "$work"/build.log
  echo "FAIL: the build with its own setup program failed"
  exit 1
fi
archive=$tree/varnholt.exe

grep -qF "varnholt.exe carries $setup_program" "$work/configure.log" ||
  fail "the configure does not name the setup program the archive carries"

# The archive as it ships, signed, is what the launcher was pinned to.
osslsigncode verify -CAfile "$work/authority.pem" -in "$archive" >"$work/verify.log" 2>&1 ||
  fail "the archive carries no valid signature of the build's certificate: $(cat "$work/verify.log")"
archive_pin=$(sha256sum "$archive" | cut -d ' ' -f 1)
certificate_pin=$(openssl x509 -in "$work/signer.pem" -outform DER | sha256sum | cut -d ' ' -f 1)
grep -qF "Launcher pins: publisher certificate SHA-256 $certificate_pin; archive SHA-256 $archive_pin" \
  "$work/build.log" ||
  fail "the launcher is not pinned to the signed archive $archive_pin and its certificate" \
    "$certificate_pin: $(grep -F 'Launcher pins' "$work/build.log")"

if [[ -z ${WINEPREFIX:-} || -z ${DISPLAY:-} ]]; then
  fail "no Wine session to run the launcher in; run the tests through tools/test.sh"
else
  source "$source_dir/tools/lib.sh"
  use_allocated_prefix
  log=$work/sequence.log
  reason=$(run_launcher "$source_dir" "$tree/TQuillpak.exe" "$log") || fail "$reason"
  grep -qF "own setup program ran" "$log" 2>/dev/null ||
    fail "the launcher did not run the tree's own setup program (log: $(
      tr -d '\r' <"$log" 2>/dev/null | paste -sd ';' -
    ))"
fi

finish "the archive carries the setup program given, is signed, and is the one the" \
  "launcher is pinned to; the launcher ran it"
