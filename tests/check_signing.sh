#!/usr/bin/env bash
# Signs a build with a throw-away certificate authority made here, and checks
# that the launcher and the payload archive carry a valid Authenticode
# signature from it, that the signed launcher still passes the release check
# and, under Wine in the caller's prefix, runs the whole install sequence with
# the signed archive beside it, that a byte changed after signing is caught,
# and that the key's password shows nowhere: not in the build's output
# (commands included), not in the build tree.
# Usage: check_signing.sh OBJDUMP VERSION SOURCE_DIR SETTINGS PLATFORM_FOLDER
#   SETTINGS: a CMake initial-cache file with the release tree's settings
#   PLATFORM_FOLDER: what the release tree found of its compilers (own_tree.sh)
set -euo pipefail
objdump=$1 version=$2 source_dir=$3 settings=$4 platform_folder=$5
here=$(cd "$(dirname "$0")" && pwd)
source "$here/test_authority.sh"
source "$here/own_tree.sh"
source "$here/check_common.sh"

if ! make_test_pkcs12 "$work" "TQuillpak test signer" >"$work/openssl.log" 2>&1; then
  cat "$work/openssl.log"
  echo "FAIL: cannot make the test certificates"
  exit 1
fi
password=$(head -n 1 "$work/password")

tree=$work/build
url=https://tquillpak.invalid/update
# The signed tree's compilers as the release tree found them: the second
# build below, which check_release.sh compares it with to the byte, finds
# its own.
if ! configure_own_tree "$platform_folder" "$source_dir" "$tree" -C "$settings" \
  -DTQUILLPAK_SIGN_PKCS12="$work/signer.p12" -DTQUILLPAK_SIGN_PASSWORD_FILE="$work/password" \
  -DTQUILLPAK_SIGN_URL="$url" >"$work/configure.log" 2>&1 ||
  ! cmake --build "$tree" --target TQuillpak payload -j 2 --verbose >"$work/build.log" 2>&1; then
  cat "$work"/configure.log "$work"/build.log
  echo "FAIL: the signed build failed"
  exit 1
fi

# The password file itself lies outside the tree.
if grep -qrF -- "$password" "$work/configure.log" "$work/build.log" "$tree"; then
  fail "the password shows in the build's output or tree"
fi

for file in "$tree/TQuillpak.exe" "$tree/varnholt.exe"; do
  if report=$(osslsigncode verify -CAfile "$work/authority.pem" -in "$file" 2>&1); then
    for expected in "Message digest algorithm  : SHA256" "URL description: $url" \
      "Text description: TQuillpak" "Subject: /CN=TQuillpak test signer"; do
      grep -qF "$expected" <<<"$report" || fail "$file: the signature lacks \"$expected\""
    done
  else
    echo "$report"
    fail "$file: no valid signature from the test authority"
  fi
done

# The launcher is pinned to the certificate of the PKCS#12 file, and the
# configure says so.
pin=$(openssl pkcs12 -in "$work/signer.p12" -passin "file:$work/password" -nokeys -clcerts |
  openssl x509 -outform DER | sha256sum | cut -d ' ' -f 1)
grep -qF "publisher certificate SHA-256 $pin" "$work/configure.log" ||
  fail "the configure does not name the publisher pin $pin"

# Built again for the release check, pinned through the certificate alone,
# as for a launcher signed by a separate signing service: the same bytes.
cat "$settings" >"$work/pinned_settings.cmake"
echo "set(TQUILLPAK_PUBLISHER_CERTIFICATE [==[$work/signer.pem]==] CACHE FILEPATH \"\")" \
  >>"$work/pinned_settings.cmake"
"$here/check_release.sh" "$objdump" "$tree/TQuillpak.exe" "$version" "$source_dir" "$tree" \
  "$work/pinned_settings.cmake" || fail "the signed launcher fails the release check"

# The signed pair runs its sequence: the launcher checks the archive's
# signature against its own and starts it; the archive unpacks the setup
# program, which runs and is removed. The archive and the setup program tell
# what they did in the demo log. A launcher that refuses the archive waits
# on its box, which nobody answers here: it is ended after a time limit.
run_signed_sequence() {
  local log=$work/sequence.log setup=$WINEPREFIX/drive_c/windows/VarnSetup.exe ran_from reason
  ran_from=$(sed -n 's/.* kSetupRanFrom\[\] = "\(.*\)";$/\1/p' "$source_dir/support/demo_log.h")
  reason=$(run_launcher "$source_dir" "$tree/TQuillpak.exe" "$log") ||
    fail "the signed launcher: $reason"
  [[ -f $log ]] && grep -qF "$ran_from" "$log" ||
    fail "the signed launcher did not run its sequence: no setup program ran (log: $(
      [[ -f $log ]] && tr -d '\r' <"$log" | paste -sd ';' -
    ))"
  [[ ! -e $setup ]] || fail "the setup program was left in the Windows folder"
}
if [[ -z ${WINEPREFIX:-} || -z ${DISPLAY:-} ]]; then
  fail "no Wine session to run the signed launcher in; run the tests through tools/test.sh"
else
  source "$source_dir/tools/lib.sh"
  use_allocated_prefix
  source "$here/launcher_run.sh"
  run_signed_sequence
fi

# One byte of the code changed after signing.
tampered=$work/tampered.exe
cp "$tree/TQuillpak.exe" "$tampered"
offset=$((16#$("$objdump" -h "$tampered" | awk '$2 == ".text" { print $6; exit }') + 64))
byte=$(od -An -tu1 -j "$offset" -N 1 "$tampered" | tr -d ' ')
printf "\\$(printf %03o $(((byte + 1) % 256)))" |
  dd of="$tampered" bs=1 seek="$offset" conv=notrunc status=none
cmp -s "$tampered" "$tree/TQuillpak.exe" && fail "the byte was not changed"
if osslsigncode verify -CAfile "$work/authority.pem" -in "$tampered" >/dev/null 2>&1; then
  fail "a launcher changed after signing still verifies"
fi

finish "launcher and archive signed (SHA-256, name and URL) and verified against the" \
  "test authority; pinned to its certificate, from the PKCS#12 file as from the certificate" \
  "alone; release check passed; the signed pair ran its sequence; a changed byte" \
  "caught; password nowhere"
