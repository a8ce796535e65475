#!/usr/bin/env bash
# What a built launcher trusts, read back from the file itself, and whether
# it would start a given archive: the check to run on the pair before they
# ship.
#   tools/pins.sh TQuillpak.exe               prints the launcher's pins
#   tools/pins.sh TQuillpak.exe varnholt.exe  also says whether that launcher
#                                             would start that archive, and
#                                             if not, why
#   tools/pins.sh --publisher SHA256 varnholt.exe
#                                             the same for a launcher pinned to
#                                             the certificate of that SHA-256
#                                             alone, before one is built
# Exit status: 0 when the pins were read (and the archive would be started),
# 1 when the launcher would not start the archive, 2 when the launcher's
# pins cannot be read or the command is used wrongly.
#
# The archive is judged as the launcher judges it: a signed launcher without
# pins starts nothing; the archive pin first, over the file's size, then its
# bytes; then the publisher pin, over an intact Authenticode signature made
# by the pinned certificate, whatever its chain and its validity in time.
# What the verifier (osslsigncode) finds wrong is passed on in its own
# words: a file changed after signing or a certificate not meant for code
# signing refuses the archive, as it does in the launcher; a chain that ends
# nowhere trusted (a signature that carries the signer's certificate alone,
# for instance) or a certificate past its validity does not, under a pin,
# and is named beside the verdict. Two things the launcher asks of Windows
# are not asked here: whether the certificate was revoked or explicitly
# distrusted on the machine, and whether the machine has room for the copy;
# nor is the archive's password, which only the archive knows: running the
# pair shows it (tools/try.sh). A verdict that the archive would be started
# names all three.
# Needs the mingw-w64 windres (or the one WINDRES names), osslsigncode and
# openssl.
set -euo pipefail

readonly publisher_key=publisher-certificate-sha256
readonly archive_key=archive-sha256
readonly archive_size_key=archive-size
readonly windres=${WINDRES:-x86_64-w64-mingw32-windres}
readonly status_refused=1
readonly status_error=2
# The verifier's reasons, as OpenSSL words them, that are about the chain or
# the time only.
readonly chain_or_time="expired|not yet valid|unable to get (local )?issuer certificate|unable to verify the first certificate|self[- ]signed certificate"

fail() {
  echo "$(basename "$0"): $*" >&2
  exit "$status_error"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The value of `key` in the launcher's string table ("key=value" lines, as
# src/TrustPins.rc writes them); fails when the line is missing.
pin_of() {
  local line
  line=$(grep -o "\"$1=[0-9a-f]*\"" <<<"$resources") ||
    fail "$launcher carries no pins (not a launcher, or built before launchers carried them)"
  line=${line#\""$1"=}
  echo "${line%\"}"
}

# The string table is only the pins' text: the launcher decides by the bytes
# compiled into its code, which must be these. The compiler may keep them as
# an array or as the immediates of the instructions that compare them, four
# or eight bytes at a time: each four bytes of the pin must occur, at a
# byte's boundary.
readonly pin_piece_digits=8
in_image() {
  local pin=$1 at offset found
  for ((at = 0; at < ${#pin}; at += pin_piece_digits)); do
    found=no
    while read -r offset; do
      ((offset % 2 == 0)) && found=yes && break
    done < <(grep -ob -- "${pin:at:pin_piece_digits}" <<<"$image" | cut -d: -f1)
    [[ $found == yes ]] || return 1
  done
}

if [[ ${1:-} == --publisher ]]; then
  # A launcher pinned to that certificate alone, without the file: how the
  # configure finds an archive pin that contradicts the publisher pin.
  if (($# != 3)) || ! [[ $2 =~ ^[0-9a-f]{64}$ ]]; then
    fail "usage: $(basename "$0") --publisher CERTIFICATE_SHA256 ARCHIVE"
  fi
  launcher="a launcher pinned to the publisher certificate $2"
  publisher_pin=$2 archive_pin='' archive_size='' archive=$3
  [[ -f $archive ]] || fail "no file $archive"
  for tool in osslsigncode openssl; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
  done
else
  (($# == 1 || $# == 2)) || fail "usage: $(basename "$0") LAUNCHER [ARCHIVE]"
  launcher=$1
  archive=${2:-}
  [[ -f $launcher ]] || fail "no file $launcher"
  [[ -z $archive || -f $archive ]] || fail "no file $archive"
  for tool in "$windres" osslsigncode openssl; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
  done
  resources=$("$windres" -i "$launcher" -O rc 2>/dev/null) ||
    fail "$launcher: cannot read its resources (not a Windows program?)"
  publisher_pin=$(pin_of "$publisher_key")
  archive_pin=$(pin_of "$archive_key")
  # Launchers built before the archive's size was pinned carry no such line.
  archive_size=$(grep -o "\"$archive_size_key=[0-9]*\"" <<<"$resources" || true)
  archive_size=${archive_size#\"$archive_size_key=}
  archive_size=${archive_size%\"}
  image=$(od -An -v -tx1 "$launcher" | tr -d ' \n')
  for pin in "$publisher_pin" "$archive_pin"; do
    [[ -z $pin ]] || in_image "$pin" ||
      fail "$launcher: its string table names the pin $pin, which its code does not hold"
  done
fi

# Whether `file` carries an Authenticode signature; its PKCS#7 goes to `out`.
signature_of() {
  osslsigncode extract-signature -in "$1" -out "$2" >/dev/null 2>&1
}
launcher_signed=no
if [[ -f $launcher ]]; then
  signature_of "$launcher" "$work/launcher.p7" && launcher_signed=yes
  echo "$launcher"
  echo "  signed: $launcher_signed"
  echo "  publisher certificate SHA-256: ${publisher_pin:-none}"
  echo "  archive SHA-256: ${archive_pin:-none}"
  [[ -z $archive_size ]] || echo "  archive size: $archive_size bytes"
fi
[[ -n $archive ]] || exit 0

refuse() {
  echo "$archive: would not be started: $*"
  exit "$status_refused"
}
# The archive would be started, for the reason given if any; what the
# verdict leaves out follows it.
started() {
  echo "$archive: would be started${1:+ ($1)}"
  echo "  not checked here: the archive's password (run the pair: tools/try.sh), whether the" \
    "machine revoked or distrusts the certificate, and its room for the copy"
  exit 0
}

if [[ -z $publisher_pin && -z $archive_pin ]]; then
  [[ $launcher_signed == no ]] ||
    refuse "the launcher is signed but carries no pin, so it starts no archive"
  started "the launcher is unsigned and carries no pin: it starts any archive"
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
  verified=yes
  osslsigncode verify -in "$archive" -CAfile "$work/carried.pem" >"$work/verify.log" 2>&1 ||
    verified=no
  # The verifier's first line that matches `1`, if any.
  verifier_says() {
    { grep -m 1 -E "$1" "$work/verify.log" || true; } | sed -E 's/^[[:space:]]+//; s/[[:space:]]+$//'
  }
  digest=$(verifier_says 'MISMATCH')
  [[ -z $digest ]] ||
    refuse "the file was changed after signing (osslsigncode: \"$digest\")"
  purpose=$(verifier_says "Unsupported Signer's certificate purpose")
  [[ -z $purpose ]] ||
    refuse "its signing certificate is not meant for code signing (osslsigncode: \"$purpose\")"
  # The signer's own signature over what the file's digest is signed in,
  # apart from the chain and the time: the signed content is the
  # SpcIndirectDataContent's value, without its header, as Authenticode
  # digests it.
  content=$(openssl asn1parse -inform DER -in "$work/archive.p7" |
    awk '/:1\.3\.6\.1\.4\.1\.311\.2\.1\.4$/ { found = 1; next }
         found == 1 && /SEQUENCE/ { sub(/:.*hl=/, " "); sub(/ l= */, " "); print $1, $2, $3; found = 2 }')
  read -r offset header length <<<"$content"
  [[ -n ${length:-} ]] || refuse "its signature holds no Authenticode content"
  dd if="$work/archive.p7" of="$work/content" bs=1 skip=$((offset + header)) count="$length" \
    status=none
  openssl smime -verify -noverify -inform DER -in "$work/archive.p7" -content "$work/content" \
    -binary -out /dev/null -signer "$work/signer.pem" >"$work/signer.log" 2>&1 ||
    refuse "its signature is not sound: the signer's signature does not verify (openssl: \"$(
      sed -n 's/.*PKCS7 routines:[^:]*:\([^:]*\):.*/\1/p;T;q' "$work/signer.log")\")"
  signer_hash=$(openssl x509 -in "$work/signer.pem" -outform DER | sha256sum | cut -d ' ' -f 1)
  [[ $signer_hash == "$publisher_pin" ]] ||
    refuse "it is signed by another certificate than the pinned publisher's ($(
      openssl x509 -in "$work/signer.pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//'))"
  if [[ $verified == no ]]; then
    # Under its pin the launcher takes a chain that ends nowhere trusted and
    # a certificate out of its time as gaps in what the machine knows;
    # anything else the verifier refuses, the launcher refuses too.
    reason=$(verifier_says 'Error: ' | sed 's/^Error: //')
    grep -qE "$chain_or_time" <<<"$reason" ||
      refuse "its signature does not verify (osslsigncode: \"${reason:-$(verifier_says 'error|fail')}\")"
    started "osslsigncode: \"$reason\", which a pinned launcher accepts"
  fi
fi
started
