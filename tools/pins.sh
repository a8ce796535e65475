#!/usr/bin/env bash
# What a built launcher trusts, read back from the file itself, and whether
# it would start a given archive: the check to run on the pair before they
# ship.
#   tools/pins.sh TQuillpak.exe               prints the launcher's pins
#   tools/pins.sh TQuillpak.exe varnholt.exe  also says whether that launcher
#                                             would start that archive, and
#                                             if not, why
# Exit status: 0 when the pins were read (and the archive would be started),
# 1 when the launcher would not start the archive, 2 when the launcher's
# pins cannot be read or the command is used wrongly.
#
# The archive is judged as the launcher judges it: a signed launcher without
# pins starts nothing; the archive pin first, over the file's size, then
# its bytes; then the publisher pin, over an intact Authenticode signature
# made by the pinned certificate, whatever its chain. Two things the launcher asks of Windows
# are not asked here: whether the certificate was revoked or explicitly
# distrusted on the machine, and (where this check is stricter) a
# certificate past its validity, which the launcher accepts under a pin and
# openssl refuses.
# Needs the mingw-w64 windres (or the one WINDRES names), osslsigncode and
# openssl.
set -euo pipefail

readonly publisher_key=publisher-certificate-sha256
readonly archive_key=archive-sha256
readonly archive_size_key=archive-size
readonly windres=${WINDRES:-x86_64-w64-mingw32-windres}
readonly status_refused=1
readonly status_error=2

fail() {
  echo "$(basename "$0"): $*" >&2
  exit "$status_error"
}

(($# == 1 || $# == 2)) || fail "usage: $(basename "$0") LAUNCHER [ARCHIVE]"
launcher=$1
archive=${2:-}
[[ -f $launcher ]] || fail "no file $launcher"
[[ -z $archive || -f $archive ]] || fail "no file $archive"
for tool in "$windres" osslsigncode openssl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The value of `key` in the launcher's string table ("key=value" lines, as
# src/TrustPins.rc writes them); fails when the line is missing.
resources=$("$windres" -i "$launcher" -O rc 2>/dev/null) ||
  fail "$launcher: cannot read its resources (not a Windows program?)"
pin_of() {
  local line
  line=$(grep -o "\"$1=[0-9a-f]*\"" <<<"$resources") ||
    fail "$launcher carries no pins (not a launcher, or built before launchers carried them)"
  line=${line#\""$1"=}
  echo "${line%\"}"
}
publisher_pin=$(pin_of "$publisher_key")
archive_pin=$(pin_of "$archive_key")
# Launchers built before the archive's size was pinned carry no such line.
archive_size=$(grep -o "\"$archive_size_key=[0-9]*\"" <<<"$resources" || true)
archive_size=${archive_size#\"$archive_size_key=}
archive_size=${archive_size%\"}

# Whether `file` carries an Authenticode signature; its PKCS#7 goes to `out`.
signature_of() {
  osslsigncode extract-signature -in "$1" -out "$2" >/dev/null 2>&1
}
launcher_signed=no
signature_of "$launcher" "$work/launcher.p7" && launcher_signed=yes

echo "$launcher"
echo "  signed: $launcher_signed"
echo "  publisher certificate SHA-256: ${publisher_pin:-none}"
echo "  archive SHA-256: ${archive_pin:-none}"
[[ -z $archive_size ]] || echo "  archive size: $archive_size bytes"
[[ -n $archive ]] || exit 0

refuse() {
  echo "$archive: would not be started: $*"
  exit "$status_refused"
}

if [[ -z $publisher_pin && -z $archive_pin ]]; then
  [[ $launcher_signed == no ]] ||
    refuse "the launcher is signed but carries no pin, so it starts no archive"
  echo "$archive: would be started (the launcher is unsigned and carries no pin: it starts any archive)"
  exit 0
fi

# The size first, as the launcher refuses a file of another size before it
# copies anything.
if [[ -n $archive_size ]]; then
  size=$(stat -c %s "$archive")
  ((size == archive_size)) ||
    refuse "it is not the archive that the launcher was built to start (it holds $size bytes, not $archive_size)"
fi

if [[ -n $archive_pin ]]; then
  archive_hash=$(sha256sum "$archive" | cut -d ' ' -f 1)
  [[ $archive_hash == "$archive_pin" ]] ||
    refuse "it is not the archive that the launcher was built to start (its SHA-256 is $archive_hash)"
fi

if [[ -n $publisher_pin ]]; then
  signature_of "$archive" "$work/archive.p7" || refuse "it is not signed"
  # The certificates that the signature carries are taken as trusted: under
  # a pin the signer's own certificate, not its chain, names the publisher.
  openssl pkcs7 -inform DER -in "$work/archive.p7" -print_certs -out "$work/carried.pem" \
    2>/dev/null || refuse "its signature carries no certificate that openssl can read"
  osslsigncode verify -in "$archive" -CAfile "$work/carried.pem" >"$work/verify.log" 2>&1 ||
    refuse "its signature does not verify: the file was changed after signing, or the signature is not sound"
  osslsigncode verify -in "$archive" -CAfile "$work/carried.pem" \
    -require-leaf-hash "sha256:$publisher_pin" >/dev/null 2>&1 ||
    refuse "it is signed by another certificate than the pinned publisher's ($(grep -m 1 'Subject:' "$work/verify.log" | sed 's/^[[:space:]]*Subject: //'))"
fi
echo "$archive: would be started"
