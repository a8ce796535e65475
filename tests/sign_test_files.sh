#!/usr/bin/env bash
# Signs copies of programs for the tests of the launcher's archive check, with
# a throw-away certificate authority and two code-signing certificates that it
# issued: the publisher's and another one. With --new-keys it makes them
# first, afresh, in KEYS; without, it signs with the ones already there.
# Usage: sign_test_files.sh [--new-keys] KEYS [HOW IN OUT]...
#   HOW: publisher   OUT is IN signed by the publisher
#        other       OUT is IN signed by the other signer
#        changed     OUT is IN signed by the publisher, then changed in a byte
#                    of its DOS stub: running it would not notice, its
#                    signature does
#        forged      OUT is IN signed by the publisher, then changed in a byte
#                    of the signature's own signature value: the program is
#                    intact, the signature no longer vouches for it
#        older       OUT is IN with other bytes appended (as an older build of
#                    it would differ), signed by the publisher
#        leaf-only   OUT is IN signed by the publisher, the signature
#                    carrying its certificate alone, without the authority's
#        expired     OUT is IN signed by a signer whose certificate has expired
#        server      OUT is IN signed by a signer whose certificate is a web
#                    server's (extended key usage: server authentication)
#        certificate OUT is the publisher's certificate (DER); IN is ignored
#        other-certificate, expired-certificate  likewise, the other
#                    signer's, the expired signer's
set -euo pipefail
source "$(dirname "$0")/test_authority.sh"
new_keys=0
if [[ ${1:-} == --new-keys ]]; then
  new_keys=1
  shift
fi
keys=$1
shift

# What the changed copy has changed: a letter of the text that a program
# shows when started under DOS.
readonly dos_stub_text='This program cannot be run in DOS mode'

make_keys() {
  make_test_authority "$keys" || return 1
  # Both signers carry the same name: the check must tell them apart by the
  # certificate itself.
  for signer in publisher other; do
    issue_test_signer "$keys" "$signer" "TQuillpak test publisher" || return 1
  done
  issue_test_signer "$keys" expired "TQuillpak test expired signer" -1 &&
    issue_test_signer "$keys" server "TQuillpak test web server" "$test_authority_days" server ||
    return 1
  for signer in publisher other expired server; do
    cat "$keys/$signer.pem" "$keys/authority.pem" >"$keys/$signer-chain.pem"
  done
  cp "$keys/publisher.pem" "$keys/leaf-only-chain.pem"
  cp "$keys/publisher.key" "$keys/leaf-only.key"
  # As a signing build takes them, without a password: the configure's
  # checks of the signing certificate try them.
  for signer in expired server authority; do
    openssl pkcs12 -export -inkey "$keys/$signer.key" -in "$keys/$signer.pem" -passout pass: \
      -out "$keys/$signer.p12" || return 1
  done
}

if ((new_keys)); then
  rm -rf "$keys"
  mkdir -p "$keys"
  if ! make_keys >"$keys/openssl.log" 2>&1; then
    cat "$keys/openssl.log"
    echo "FAIL: cannot make the test certificates"
    exit 1
  fi
fi

sign() {
  local signer=$1 in=$2 out=$3
  mkdir -p "$(dirname "$out")"
  rm -f "$out"
  osslsigncode sign -certs "$keys/$signer-chain.pem" -key "$keys/$signer.key" -h sha256 \
    -n TQuillpak -in "$in" -out "$out" >/dev/null
}

# Unsigned number of `3` bytes at the offset `2` of the file `1`.
number() { od -An -tu"$3" -j "$2" -N "$3" "$1" | tr -d ' '; }

# Changes the byte at the offset `2` of the file `1`: its bits of `3` flip.
flip_bits() {
  local file=$1 offset=$2 mask=$3 byte
  byte=$(number "$file" "$offset" 1)
  printf "\\$(printf %03o $((byte ^ mask)))" | dd of="$file" bs=1 seek="$offset" conv=notrunc \
    status=none
}

# The "T" of the DOS stub's text becomes a "t".
readonly lower_case_bit=32
change_dos_stub() {
  local file=$1 offset
  offset=$(grep -obaF -m 1 "$dos_stub_text" "$file" | head -n 1 | cut -d: -f1)
  [[ -n $offset ]] || { echo "FAIL: $file has no DOS stub text"; return 1; }
  flip_bits "$file" "$offset" "$lower_case_bit"
}

# A byte among the last of the signature's PKCS#7 data, which ends with the
# signer's signature value. The PE header's data directory entry 4 (the
# certificate table) tells where the table lies; its first entry holds the
# data, as DER.
readonly pe_offset_field=60 optional_header_offset=24 pe32_magic=0x10b
readonly pe32_directories=96 pe32_plus_directories=112 certificate_directory=4
readonly directory_entry_size=8 win_certificate_header=8 from_the_end=20 all_bits=255
forge_signature() {
  local file=$1 pe optional directories table der length_byte length header i
  pe=$(number "$file" "$pe_offset_field" 4)
  optional=$((pe + optional_header_offset))
  if (($(number "$file" "$optional" 2) == pe32_magic)); then
    directories=$((optional + pe32_directories))
  else
    directories=$((optional + pe32_plus_directories))
  fi
  table=$(number "$file" $((directories + certificate_directory * directory_entry_size)) 4)
  ((table > 0)) || { echo "FAIL: $file is not signed"; return 1; }
  der=$((table + win_certificate_header))
  # The DER length: one byte below 128, else 128 + the count of bytes that
  # follow with it.
  length_byte=$(number "$file" $((der + 1)) 1)
  length=$length_byte header=2
  if ((length_byte >= 128)); then
    length=0
    for ((i = 0; i < length_byte - 128; i++)); do
      length=$((length * 256 + $(number "$file" $((der + 2 + i)) 1)))
    done
    header=$((2 + length_byte - 128))
  fi
  flip_bits "$file" $((der + header + length - from_the_end)) "$all_bits"
}

# Signs `2` as `3` by the publisher, then changes it with the function `1`.
sign_and_change() {
  local change=$1 in=$2 out=$3 signed
  sign publisher "$in" "$out"
  signed=$(mktemp)
  cp "$out" "$signed"
  "$change" "$out"
  if cmp -s "$signed" "$out"; then
    rm -f "$signed"
    echo "FAIL: $out was not changed"
    return 1
  fi
  rm -f "$signed"
}

while (($# > 0)); do
  how=$1 in=$2 out=$3
  shift 3
  case $how in
    publisher | other | leaf-only | expired | server) sign "$how" "$in" "$out" ;;
    changed) sign_and_change change_dos_stub "$in" "$out" ;;
    older)
      mkdir -p "$(dirname "$out")"
      { cat "$in" && echo "an older build"; } >"$out.unsigned"
      sign publisher "$out.unsigned" "$out"
      rm -f "$out.unsigned"
      ;;
    forged) sign_and_change forge_signature "$in" "$out" ;;
    certificate) openssl x509 -in "$keys/publisher.pem" -outform DER -out "$out" ;;
    other-certificate | expired-certificate)
      openssl x509 -in "$keys/${how%-certificate}.pem" -outform DER -out "$out"
      ;;
    *)
      echo "FAIL: no way to sign called $how"
      exit 1
      ;;
  esac
  echo "made $out"
done
